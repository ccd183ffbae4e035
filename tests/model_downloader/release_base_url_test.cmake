# The configure step's check of MURLIN_RELEASE_BASE_URL, over a table of addresses:
#   cmake -DSOURCE_DIR=<source tree> -P release_base_url_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/release_base_url.cmake)

# Each case: the address, then "ok", "insecure" (refused as plain http) or "refused".
set(cases
  "|ok"
  "https://example.org/murlin|ok"
  "https://example.org:8443/murlin/|ok"
  "file:///opt/murlin/release|ok"
  "http://127.0.0.1:8000|ok"
  "http://127.0.0.1:8000/murlin|ok"
  "http://127.8.9.10/murlin|ok"
  "http://[::1]:8000/murlin|ok"
  "http://localhost:8000|ok"
  "http://example.org/murlin|insecure"
  "http://10.0.0.5:8000/murlin|insecure"
  "http://127.0.0.1.example.org/murlin|insecure"
  "http://localhost@example.org/murlin|insecure"
  "http://localhost.example.org|insecure"
  "ftp://example.org/murlin|refused"
  "example.org/murlin|refused"
  "https://example.org/with space|refused")
set(failures 0)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 url)
  list(GET parts 1 want)
  murlin_release_base_url_error("${url}" error)
  if(error STREQUAL "")
    set(got ok)
  elseif(error MATCHES "must not be a plain http URL")
    set(got insecure)
  else()
    set(got refused)
  endif()
  if(NOT got STREQUAL want)
    message(SEND_ERROR "'${url}': expected ${want}, got ${got} (${error})")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} release address case(s) failed")
endif()
