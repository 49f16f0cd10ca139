# Fills the deploy folder of the Windows build: the three programs, exactly
# the Qt DLLs, plugins and QML modules the app loads, the runtime DLLs, qt.conf,
# the notices of the libraries we ship, and the Xray core when given.
# Run in script mode (cmake -P) by the `deploy` target, with:
#   DIST      the folder to fill (emptied first: a copy never keeps stale DLLs)
#   PROGRAMS  the .exe files, ;-separated
#   SDK       the Windows Qt SDK prefix
#   OBJDUMP   x86_64-w64-mingw32-objdump
#   STRIP     x86_64-w64-mingw32-strip
#   SCANNER   Debian's qmlimportscanner
#   QML_DIR   the app's QML sources
#   NOTICES   our notice text to ship as licenses/README.txt
#   XRAY_DIR  optional: a folder with xray.exe, tun2socks.exe, wintun.dll, geoip.dat, geosite.dat
#   OFFSCREEN optional: ON adds the offscreen platform (the showcase draws with it)
cmake_minimum_required(VERSION 3.25)

foreach(var DIST PROGRAMS SDK OBJDUMP STRIP SCANNER QML_DIR NOTICES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "deploy: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${DIST}")
file(MAKE_DIRECTORY "${DIST}")

foreach(program ${PROGRAMS})
  file(COPY "${program}" DESTINATION "${DIST}")
endforeach()

# Plugins: the Windows platform; Schannel for HTTPS through Windows' own TLS;
# JPEG and GIF for payment slips (PNG and BMP are built into Qt).
set(plugins platforms/qwindows tls/qschannelbackend imageformats/qjpeg imageformats/qgif)
if(OFFSCREEN)
  list(APPEND plugins platforms/qoffscreen)
endif()
set(binaries "")
foreach(plugin ${plugins})
  get_filename_component(sub ${plugin} DIRECTORY)
  file(COPY "${SDK}/plugins/${plugin}.dll" DESTINATION "${DIST}/plugins/${sub}")
  list(APPEND binaries "${DIST}/plugins/${plugin}.dll")
endforeach()

# QML modules: those the app's files import, and what their qmldir files pull in.
execute_process(COMMAND "${SCANNER}" -rootPath "${QML_DIR}" -importPath "${SDK}/qml"
                OUTPUT_VARIABLE imports RESULT_VARIABLE scanned)
if(NOT scanned EQUAL 0)
  message(FATAL_ERROR "deploy: qmlimportscanner failed")
endif()
string(JSON count LENGTH "${imports}")
math(EXPR last "${count} - 1")
set(modules "")
foreach(i RANGE ${last})
  string(JSON type GET "${imports}" ${i} type)
  string(JSON path ERROR_VARIABLE no_path GET "${imports}" ${i} path)
  if(type STREQUAL "module" AND NOT no_path AND path MATCHES "^${SDK}/qml/")
    list(APPEND modules "${path}")
  endif()
endforeach()
list(REMOVE_DUPLICATES modules)
foreach(module ${modules})
  file(RELATIVE_PATH rel "${SDK}/qml" "${module}")
  # The module's own files only: its sub-folders are modules of their own and
  # come only when imported. Type descriptions are for tools, not for running.
  file(GLOB files LIST_DIRECTORIES false "${module}/*")
  foreach(f ${files})
    if(f MATCHES "\\.(qmltypes|debug|a|prl)$")
      continue()
    endif()
    file(COPY "${f}" DESTINATION "${DIST}/qml/${rel}")
    if(f MATCHES "\\.dll$")
      get_filename_component(name "${f}" NAME)
      list(APPEND binaries "${DIST}/qml/${rel}/${name}")
    endif()
  endforeach()
endforeach()

# DLLs: what the programs, plugins and QML plugins import, found in the SDK,
# followed until nothing new appears. System DLLs are not in the SDK.
foreach(program ${PROGRAMS})
  get_filename_component(name "${program}" NAME)
  list(APPEND binaries "${DIST}/${name}")
endforeach()
set(deployed "")
set(queue ${binaries})
while(queue)
  list(POP_FRONT queue binary)
  execute_process(COMMAND "${OBJDUMP}" -p "${binary}" OUTPUT_VARIABLE dump RESULT_VARIABLE dumped)
  if(NOT dumped EQUAL 0)
    message(FATAL_ERROR "deploy: could not read ${binary}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
  foreach(entry ${names})
    string(REGEX REPLACE "^DLL Name: " "" dll "${entry}")
    if(dll IN_LIST deployed OR NOT EXISTS "${SDK}/bin/${dll}")
      continue()
    endif()
    list(APPEND deployed "${dll}")
    file(COPY "${SDK}/bin/${dll}" DESTINATION "${DIST}")
    list(APPEND queue "${DIST}/${dll}")
  endforeach()
endwhile()
list(SORT deployed)
list(LENGTH deployed dll_count)
message(STATUS "deploy: ${dll_count} DLLs beside the programs: ${deployed}")

# Debug sections (Debian's mingw libstdc++ carries 20 MB of them) stay behind.
file(GLOB_RECURSE shipped "${DIST}/*.dll" "${DIST}/*.exe")
foreach(binary ${shipped})
  execute_process(COMMAND "${STRIP}" --strip-unneeded "${binary}" RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    message(FATAL_ERROR "deploy: could not strip ${binary}")
  endif()
endforeach()

file(WRITE "${DIST}/qt.conf" "[Paths]\nPrefix=.\nPlugins=plugins\nQmlImports=qml\n")

# Notices: ours, the licence texts, and the Debian copyright files of the
# packages whose sources the SDK was built from.
file(MAKE_DIRECTORY "${DIST}/licenses")
file(COPY_FILE "${NOTICES}" "${DIST}/licenses/README.txt")
file(COPY_FILE /usr/share/common-licenses/LGPL-3 "${DIST}/licenses/LGPL-3.txt")
file(COPY_FILE /usr/share/common-licenses/GPL-3 "${DIST}/licenses/GPL-3.txt")
foreach(pair "libqt6core6:qtbase" "libqt6qml6:qtdeclarative" "libqcoro6core0:qcoro"
             "libsodium23:libsodium" "gcc-mingw-w64-base:gcc-runtime"
             "mingw-w64-common:mingw-w64-runtime")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 package)
  list(GET pair 1 name)
  if(EXISTS "/usr/share/doc/${package}/copyright")
    file(COPY_FILE "/usr/share/doc/${package}/copyright" "${DIST}/licenses/${name}-copyright.txt")
  else()
    message(WARNING "deploy: /usr/share/doc/${package}/copyright is missing")
  endif()
endforeach()
file(GLOB patches "${SDK}/share/orvu-winsdk/*.patch")
foreach(p ${patches})
  file(COPY "${p}" DESTINATION "${DIST}/licenses")
endforeach()

# The core and tun2socks are not in Debian: only a build that is given them ships them.
if(XRAY_DIR)
  set(missing "")
  foreach(f xray.exe tun2socks.exe wintun.dll geoip.dat geosite.dat)
    if(EXISTS "${XRAY_DIR}/${f}")
      file(COPY "${XRAY_DIR}/${f}" DESTINATION "${DIST}/xray")
    else()
      list(APPEND missing ${f})
    endif()
  endforeach()
  if(missing)
    message(WARNING "deploy: ${XRAY_DIR} lacks ${missing}; a connect will report what is missing")
  endif()
else()
  message(STATUS "deploy: no ORVU_XRAY_DIR, so no xray/ folder; the service will say "
                 "\"xray.exe not found\" at connect time")
endif()
