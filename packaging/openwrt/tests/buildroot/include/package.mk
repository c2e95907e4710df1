# The package steps: Build/Prepare, Build/Configure and Build/Compile (from
# cmake.mk), the install into PKG_INSTALL_DIR, then each package's install
# recipe into $(OUT)/NAME and its definition into $(OUT)/NAME.control.
PKG_BUILD_DIR?=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR?=$(PKG_BUILD_DIR)/ipkg-install
OUT?=$(TOPDIR)/packages

all: packages

$(PKG_BUILD_DIR)/.built:
	mkdir -p $(PKG_BUILD_DIR)
	$(call Build/Prepare)
	$(call Build/Configure)
	$(call Build/Compile)
	$(call Build/Install)
	mkdir -p $(OUT)/dev
	$(call Build/InstallDev,$(OUT)/dev)
	touch $@

# A text within single quotes of the shell.
sq:='
shell_quote='$(subst $(sq),$(sq)\$(sq)$(sq),$(1))'

# The definition's lines set TITLE, DEPENDS, ... as OpenWrt's does; they
# are kept per package for the control file, then cleared.
define BuildPackage
$(Package/$(1))
CONTROL_$(1):=TITLE=$$(TITLE)|SECTION=$$(SECTION)|DEPENDS=$$(DEPENDS)|USERID=$$(USERID)|ABI_VERSION=$$(ABI_VERSION)
TITLE:=
SECTION:=
DEPENDS:=
USERID:=
ABI_VERSION:=
packages: package-$(1)
package-$(1): $(PKG_BUILD_DIR)/.built
	mkdir -p $(OUT)/$(1)
	$$(call Package/$(1)/install,$(OUT)/$(1))
	printf '%s\n' $$(call shell_quote,$$(CONTROL_$(1))) | tr '|' '\n' >$(OUT)/$(1).control
	printf 'conffiles=%s\n' $$(call shell_quote,$$(strip $$(Package/$(1)/conffiles))) >>$(OUT)/$(1).control
endef
