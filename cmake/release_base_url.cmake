# The check of the build setting MURLIN_RELEASE_BASE_URL. The manifest read from that address
# carries the SHA-256 of every model file, so it must not travel as plain http: accepted are
# https, file (a release folder on this computer) and plain http to a loopback address
# (127.0.0.0/8, [::1], localhost: a test server on this computer).
#
#   murlin_release_base_url_error(<url> <out-var>)
# sets <out-var> to the refusal text, or to "" when <url> is accepted (an empty one included).
function(murlin_release_base_url_error url out_var)
  set(error "")
  set(rest "[^\" \\\\]*")
  if(url STREQUAL "" OR url MATCHES "^(https|file)://[^\" \\\\]+$")
    set(error "")
  elseif(url MATCHES "^http://(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\]|localhost)(:[0-9]+)?(/${rest})?$")
    set(error "")
  elseif(url MATCHES "^http://")
    set(error "MURLIN_RELEASE_BASE_URL must not be a plain http URL: the manifest carries the models' checksums, so it is fetched over https (plain http only from a loopback address such as http://127.0.0.1:8000), got '${url}'")
  else()
    set(error "MURLIN_RELEASE_BASE_URL must be an https or file URL (or http to a loopback address), got '${url}'")
  endif()
  set(${out_var} "${error}" PARENT_SCOPE)
endfunction()
