# The update packages' public key. A release build passes KORVANA_UPDATER_PUBKEY; without one the
# build makes its own development key pair in the build tree (never in the repository), and the
# dev service signs test packages with its secret half (scripts/run passes it with --update-key).
set(KORVANA_UPDATER_DEV_KEY_DIR "${CMAKE_BINARY_DIR}/updater-dev-key")
set(KORVANA_UPDATER_SECRET_KEY "")
if(KORVANA_UPDATER_PUBKEY STREQUAL "" AND NOT KORVANA_FUZZ)
  find_program(KORVANA_MINISIGN minisign)
  if(NOT KORVANA_MINISIGN)
    message(WARNING "minisign not found: this build has no update key, so its updater is unavailable")
  else()
    set(_pub "${KORVANA_UPDATER_DEV_KEY_DIR}/korvana.pub")
    set(_sec "${KORVANA_UPDATER_DEV_KEY_DIR}/korvana.key")
    if(NOT EXISTS "${_pub}" OR NOT EXISTS "${_sec}")
      file(REMOVE "${_pub}" "${_sec}")
      file(MAKE_DIRECTORY "${KORVANA_UPDATER_DEV_KEY_DIR}")
      execute_process(COMMAND ${KORVANA_MINISIGN} -G -W -p "${_pub}" -s "${_sec}"
                      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "minisign -G failed: ${_err}")
      endif()
      file(CHMOD "${_sec}" PERMISSIONS OWNER_READ OWNER_WRITE)
    endif()
    # The configured key is the base64 of the whole public-key file.
    execute_process(COMMAND base64 -w0 "${_pub}" OUTPUT_VARIABLE _b64 RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "base64 of ${_pub} failed")
    endif()
    # A normal variable over the empty cache entry: the dev key is never written back to the cache.
    set(KORVANA_UPDATER_PUBKEY "${_b64}")
    set(KORVANA_UPDATER_SECRET_KEY "${_sec}")
  endif()
endif()
