# The Qt SDK for the Windows cross build (scripts/windows-sdk finds or unpacks
# it). With it, the app, orvuctl with the app's engine and the app's Windows
# tests are built; without it, only the Qt-free parts.
set(ORVU_WINDOWS_SDK "" CACHE PATH "Prefix of the Windows Qt SDK (empty: ask scripts/windows-sdk)")
if(NOT ORVU_WINDOWS_SDK)
  execute_process(COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/windows-sdk --find-only
                  OUTPUT_VARIABLE orvu_sdk_found OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE orvu_sdk_result)
  if(orvu_sdk_result EQUAL 0 AND orvu_sdk_found)
    set(ORVU_WINDOWS_SDK ${orvu_sdk_found} CACHE PATH
        "Prefix of the Windows Qt SDK (empty: ask scripts/windows-sdk)" FORCE)
  endif()
endif()

if(ORVU_WINDOWS_SDK AND EXISTS ${ORVU_WINDOWS_SDK}/lib/cmake/Qt6/Qt6Config.cmake)
  message(STATUS "Windows SDK: ${ORVU_WINDOWS_SDK}; building the app for Windows")
  list(APPEND CMAKE_FIND_ROOT_PATH ${ORVU_WINDOWS_SDK})
  list(APPEND CMAKE_PREFIX_PATH ${ORVU_WINDOWS_SDK})
  # moc, rcc, qmlcachegen and the rest come from Debian's Qt of the same version.
  set(QT_HOST_PATH /usr CACHE PATH "")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake
      CACHE PATH "")
  # libsodium's .pc from the SDK only, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} ${ORVU_WINDOWS_SDK}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  # The .pc files name the prefix the SDK was built in; read them relative to
  # where it is unpacked.
  set(PKG_CONFIG_ARGN --define-prefix)
  set(ORVU_HAVE_WINDOWS_SDK ON)
else()
  message(STATUS "No Windows SDK (scripts/windows-sdk found none): building only the Qt-free "
                 "parts for Windows")
  set(ORVU_BUILD_GUI OFF)
  set(ORVU_HAVE_WINDOWS_SDK OFF)
endif()
