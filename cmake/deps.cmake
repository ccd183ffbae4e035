# Native dependencies: Debian packages through pkg-config / CMake config files,
# sherpa-onnx and ONNX Runtime from third_party/node_modules (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(LibArchive REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
# What the executables link: libavformat and libavcodec are loaded when the first compressed file
# is decoded (transcription/audio_io/ffmpeg_library.hpp); only their headers are used at build time.
pkg_check_modules(FFMPEG_LINKED REQUIRED IMPORTED_TARGET libavutil libswresample)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(NOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms xcb-xkb)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

set(SHERPA_DIR ${CMAKE_SOURCE_DIR}/third_party/node_modules/sherpa-onnx-linux-x64)
if(NOT EXISTS ${SHERPA_DIR}/libsherpa-onnx-c-api.so)
  message(FATAL_ERROR "sherpa-onnx not found in ${SHERPA_DIR}: run scripts/install-deps")
endif()
add_library(sherpa_onnx_c_api SHARED IMPORTED GLOBAL)
set_target_properties(sherpa_onnx_c_api PROPERTIES IMPORTED_LOCATION ${SHERPA_DIR}/libsherpa-onnx-c-api.so)
set(SHERPA_RUNTIME_LIBS ${SHERPA_DIR}/libsherpa-onnx-c-api.so ${SHERPA_DIR}/libonnxruntime.so)
set(MURLIN_VAD_MODEL ${CMAKE_SOURCE_DIR}/third_party/silero/silero_vad.onnx)

# Binaries find the two shared libraries beside themselves once installed, and in
# third_party while they run from the build tree.
set(CMAKE_BUILD_RPATH ${SHERPA_DIR})
set(CMAKE_INSTALL_RPATH "$ORIGIN")
