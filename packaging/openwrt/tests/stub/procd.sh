# shellcheck shell=dash
# A stand-in for OpenWrt's /lib/functions/procd.sh: instead of sending the
# service to procd over ubus, it prints what procd would get, one line per
# parameter, each word quoted, so that a word holding blanks shows whole.

_procd_words() {
	local out="" w
	for w in "$@"; do out="$out '$w'"; done
	printf '%s' "$out"
}

procd_open_service() { echo "service $1"; }

procd_close_service() {
	if type service_triggers >/dev/null 2>&1; then
		echo "triggers"
		service_triggers
	fi
	echo "end service"
}

procd_open_instance() {
	_procd_params=""
	echo "instance ${1:-instance1}"
}

# Parameters are kept in variables _procd_p_NAME, in order of first use.
procd_set_param() {
	local name="$1"
	shift
	case " $_procd_params " in
		*" $name "*) ;;
		*) _procd_params="$_procd_params $name" ;;
	esac
	eval "_procd_p_$name=\$(_procd_words \"\$@\")"
}

procd_append_param() {
	# shellcheck disable=SC2034  # read by the evals
	local name="$1" old
	shift
	eval "old=\${_procd_p_$name:-}"
	procd_set_param "$name"
	eval "_procd_p_$name=\"\$old\$(_procd_words \"\$@\")\""
}

procd_close_instance() {
	local name value
	for name in $_procd_params; do
		eval "value=\$_procd_p_$name"
		echo "  $name:$value"
	done
	echo "end instance"
}

procd_add_reload_trigger() {
	local c
	for c in "$@"; do echo "  reload trigger: config $c"; done
}
