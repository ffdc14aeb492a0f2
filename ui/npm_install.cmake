# Installs the front-end's npm packages only when they are missing or older
# than the lockfile: several build folders share ui/node_modules, and an
# `npm ci` (which first deletes the folder) under a running build or test of
# another folder would break it.
set(marker ${UI_DIR}/node_modules/.package-lock.json)
if(EXISTS ${marker} AND NOT ${UI_DIR}/package-lock.json IS_NEWER_THAN ${marker})
  return()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
endif()
