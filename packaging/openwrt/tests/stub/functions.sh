# shellcheck shell=dash
# A stand-in for OpenWrt's /lib/functions.sh: the UCI part that init
# scripts use. config_load reads $UCI_CONFIG_DIR/NAME, in UCI's file
# format ("config TYPE 'NAME'", "option KEY 'VALUE'", "list KEY 'VALUE'"),
# into CONFIG_SECTION_KEY variables. A value is never run as shell text.

# One pair of enclosing quotes is removed, as UCI does.
_uci_unquote() {
	case "$1" in
		\'*\') _uci_value=${1#\'}; _uci_value=${_uci_value%\'} ;;
		\"*\") _uci_value=${1#\"}; _uci_value=${_uci_value%\"} ;;
		*) _uci_value=$1 ;;
	esac
}

# Only letters, digits and '_' make a variable name.
_uci_name_ok() {
	case "$1" in
		'' | *[!A-Za-z0-9_]*) return 1 ;;
	esac
}

config_load() {
	local file="${UCI_CONFIG_DIR:?}/$1" keyword key rest section="" anon=0
	[ -f "$file" ] || return 1
	while read -r keyword key rest; do
		case "$keyword" in
			config)
				_uci_unquote "$rest"
				section=$_uci_value
				if [ -z "$section" ]; then
					anon=$((anon + 1))
					section="cfg$anon"
				fi
				_uci_name_ok "$section" || return 1
				;;
			option | list)
				[ -n "$section" ] || continue
				_uci_name_ok "$key" || return 1
				_uci_unquote "$rest"
				if [ "$keyword" = list ]; then
					eval "_uci_old=\${CONFIG_${section}_${key}:-}"
					# shellcheck disable=SC2154  # set by the eval above
					[ -z "$_uci_old" ] || _uci_value="$_uci_old $_uci_value"
				fi
				eval "CONFIG_${section}_${key}=\$_uci_value"
				;;
		esac
	done <"$file"
}

# config_get VAR SECTION OPTION [DEFAULT]
config_get() {
	_uci_name_ok "$1" && _uci_name_ok "$2" && _uci_name_ok "$3" || return 1
	eval "$1=\${CONFIG_${2}_${3}:-\$4}"
}

# config_get_bool VAR SECTION OPTION [DEFAULT]
config_get_bool() {
	config_get "$1" "$2" "$3" "$4" || return 1
	eval "_uci_value=\$$1"
	case "$_uci_value" in
		1 | on | true | yes | enabled) eval "$1=1" ;;
		0 | off | false | no | disabled) eval "$1=0" ;;
		*) eval "$1=\${4:-0}" ;;
	esac
}
