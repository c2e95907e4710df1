# OpenWrt's CMake steps, for a native build: configure with CMAKE_OPTIONS
# for /usr, build, install with DESTDIR.
define Build/Configure
	cmake -S $(PKG_BUILD_DIR) -B $(PKG_BUILD_DIR)/build \
		-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=MinSizeRel \
		-DCMAKE_INSTALL_LIBDIR=lib $(CMAKE_OPTIONS) >/dev/null
endef
define Build/Compile
	cmake --build $(PKG_BUILD_DIR)/build -j$(JOBS)
endef
define Build/Install
	DESTDIR=$(PKG_INSTALL_DIR) cmake --install $(PKG_BUILD_DIR)/build >/dev/null
endef
