# Debian packages, built with `cpack` in a tree configured for the system
# (`make package`: CMAKE_INSTALL_PREFIX=/usr, so GNUInstallDirs gives the
# multiarch library folder):
#   libquorvane1      the library under its soname (component runtime)
#   libquorvane-dev   header, CMake package, pkg-config file and the
#                     unversioned link; no static library (component development)
#   python3-quorvane  the Python modules and the quorvane command, over the
#                     system's libquorvane1 (component python)
if(WIN32)
  return()
endif()

# The Python package carries the library's version; a mismatch would give
# a wheel and .debs that disagree with the header.
set(_qv_py_version_file ${PROJECT_SOURCE_DIR}/python/quorvane/_version.py)
if(EXISTS ${_qv_py_version_file})
  file(STRINGS ${_qv_py_version_file} _qv_py_version REGEX "^__version__ = ")
  string(REGEX REPLACE "^__version__ = \"([^\"]*)\".*$" "\\1" _qv_py_version "${_qv_py_version}")
  if(NOT _qv_py_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "python/quorvane/_version.py says '${_qv_py_version}', "
                        "include/quorvane.h says ${PROJECT_VERSION}: they must agree")
  endif()
endif()

# The python component: Debian's python3 reads /usr/lib/python3/dist-packages.
# Left out of a plain `cmake --install` (which installs the C library only);
# pip installs the package elsewhere.
set(QUORVANE_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE STRING
    "Folder, relative to the prefix, of the Python modules in python3-quorvane")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/quorvane
        DESTINATION ${QUORVANE_PYTHON_INSTALL_DIR}
        COMPONENT python EXCLUDE_FROM_ALL
        PATTERN __pycache__ EXCLUDE
        PATTERN "*.pyc" EXCLUDE
        PATTERN "*.so*" EXCLUDE)
set(_qv_pkg ${PROJECT_BINARY_DIR}/packaging)
file(WRITE ${_qv_pkg}/quorvane
  "#!/usr/bin/python3\n"
  "\"\"\"The quorvane command: python3 -m quorvane.\"\"\"\n"
  "import runpy\n\n"
  "runpy.run_module(\"quorvane\", run_name=\"__main__\", alter_sys=True)\n")
install(PROGRAMS ${_qv_pkg}/quorvane DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT python EXCLUDE_FROM_ALL)

# Byte-code is compiled on the machine and removed before the modules go,
# so a purge leaves no __pycache__ behind.
set(_qv_py_pkg_name python3-quorvane)
file(WRITE ${_qv_pkg}/postinst
  "#!/bin/sh\nset -e\n"
  "if [ \"$1\" = configure ] && command -v py3compile >/dev/null 2>&1; then\n"
  "  py3compile -p ${_qv_py_pkg_name}\n"
  "fi\n")
file(WRITE ${_qv_pkg}/prerm
  "#!/bin/sh\nset -e\n"
  "if command -v py3clean >/dev/null 2>&1; then\n"
  "  py3clean -p ${_qv_py_pkg_name}\n"
  "else\n"
  "  find '${CMAKE_INSTALL_PREFIX}/${QUORVANE_PYTHON_INSTALL_DIR}/quorvane' -name __pycache__ -prune -exec rm -rf {} +\n"
  "fi\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quorvane developers <quorvane@invalid>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# The packaged files sit where the configured prefix says (the pkg-config
# file and the CMake package point there).
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# shlibs for packages linking the library; CPack adds ldconfig to the
# library package's maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

# Descriptions: the synopsis, then the text (CPack indents it for the control
# file and turns an empty line into the paragraph mark).
string(CONCAT _qv_about
  "quorvane tells the designer of a passive emitter-location system how\n"
  "accurately a stationary radio emitter on the Earth can be located from\n"
  "time- and frequency-difference measurements through satellites: GDOP\n"
  "maps and error ellipses for the 2X1D, DTFO and 2DFO configurations.")

set(_qv_runtime libquorvane${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_qv_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "location accuracy of satellite TDOA/FDOA emitter location - library\n${_qv_about}")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquorvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_qv_runtime} (= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "location accuracy of satellite TDOA/FDOA emitter location - headers\n"
    "${_qv_about}\n\nThis package holds the C header, the CMake package (quorvane::quorvane)\n"
    "and the pkg-config file.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${_qv_py_pkg_name})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "${_qv_runtime} (= ${PROJECT_VERSION}), python3 (>= 3.11), python3-numpy, python3-matplotlib")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-cartopy, python-cartopy-data")
string(CONCAT CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS
    "python3-skyfield, python3-sgp4, python3-rasterio, python3-xarray, python3-netcdf4, "
    "python3-zarr, python3-dask, python3-distributed, python3-fastapi, python3-uvicorn, "
    "python3-shapely, python3-pil")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA "${_qv_pkg}/postinst;${_qv_pkg}/prerm")
string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
    "location accuracy of satellite TDOA/FDOA emitter location - Python 3\n"
    "${_qv_about}\n\nThis package holds the Python modules (NumPy arrays, pictures, scenario\n"
    "files) and the quorvane command.")

include(CPack)
