# Install layout and the Debian package (`cmake --build build --target package`).
#
#   /usr/lib/platform-vmware-plugin/platform-vmware-plugin       the executable
#   /usr/lib/platform-vmware-plugin/vmware_perf_counter_cfg.json  counter file, read beside it
#   /usr/bin/platform-vmware-plugin                               link to the executable
#   /usr/share/doc/platform-vmware-plugin/README.md, configuration.md
#   /usr/share/doc/platform-vmware-plugin/examples/vmware_agent_plugin_cfg.json
# Paths are relative to the prefix (/usr in the package).
set(VMWP_PACKAGE platform-vmware-plugin)
set(VMWP_PROGRAM_DIR lib/${VMWP_PACKAGE})
set(VMWP_DOC_DIR share/doc/${VMWP_PACKAGE})

install(TARGETS platform-vmware-plugin RUNTIME DESTINATION ${VMWP_PROGRAM_DIR})
install(FILES examples/vmware_perf_counter_cfg.json DESTINATION ${VMWP_PROGRAM_DIR})
# A relative link, so the package can be unpacked anywhere.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
file(CREATE_LINK ../${VMWP_PROGRAM_DIR}/platform-vmware-plugin
     ${PROJECT_BINARY_DIR}/package/platform-vmware-plugin SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/package/platform-vmware-plugin DESTINATION bin)
install(FILES README.md docs/configuration.md DESTINATION ${VMWP_DOC_DIR})
install(FILES examples/vmware_agent_plugin_cfg.json DESTINATION ${VMWP_DOC_DIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VMWP_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VMware vSphere monitoring plug-in of the agent core")
set(CPACK_PACKAGE_CONTACT "Quennelgrid <support@quennelgrid.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Runtime libraries from the executable's own links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata")
set(CPACK_STRIP_FILES ON)
include(CPack)
