# A stand-in for the top of an OpenWrt tree, enough to run the package
# Makefile's build and install steps natively: the variables and install
# commands that rules.mk gives a package.
INCLUDE_DIR:=$(TOPDIR)/include
BUILD_DIR?=$(TOPDIR)/build_dir
CP:=cp -fpR
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
