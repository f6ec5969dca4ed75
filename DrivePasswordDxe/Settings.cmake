# The drive password driver's secret build settings: their shipped values and the checks on what a build gives. The
# shipped values are in every image built from this tree, so a product sets its own; the configure step warns while
# either keeps its shipped value. No value is ever printed.
#
# Also a script: cmake -DDRIVE_PASSWORD_SCRAMBLE_KEY=... -DDRIVE_PASSWORD_DEFAULT_MASTER=... -P Settings.cmake runs the
# checks alone (the settings' test does).
set(DRIVE_PASSWORD_SHIPPED_KEY "q7Vd!mR2#zK9pL4xW8sT1cN6bH3yF5")
set(DRIVE_PASSWORD_SHIPPED_MASTER "board-master-default-7301")

function(drive_password_check_settings)
  string(LENGTH "${DRIVE_PASSWORD_SCRAMBLE_KEY}" key_length)
  if(NOT key_length EQUAL 30 OR NOT DRIVE_PASSWORD_SCRAMBLE_KEY MATCHES "^[ -~]+$")
    message(FATAL_ERROR "DRIVE_PASSWORD_SCRAMBLE_KEY must be 30 printable ASCII characters (value not shown)")
  endif()
  string(LENGTH "${DRIVE_PASSWORD_DEFAULT_MASTER}" master_length)
  if(master_length GREATER 32 OR NOT DRIVE_PASSWORD_DEFAULT_MASTER MATCHES "^[ -~]+$")
    message(FATAL_ERROR "DRIVE_PASSWORD_DEFAULT_MASTER must be 1 to 32 printable ASCII characters (value not shown)")
  endif()
  if(DRIVE_PASSWORD_SCRAMBLE_KEY STREQUAL DRIVE_PASSWORD_SHIPPED_KEY)
    message(WARNING "DRIVE_PASSWORD_SCRAMBLE_KEY keeps the value shipped with this tree, which anyone with the tree or "
                    "an image has: a product sets its own (-DDRIVE_PASSWORD_SCRAMBLE_KEY=...)")
  endif()
  if(DRIVE_PASSWORD_DEFAULT_MASTER STREQUAL DRIVE_PASSWORD_SHIPPED_MASTER)
    message(WARNING "DRIVE_PASSWORD_DEFAULT_MASTER keeps the value shipped with this tree, which anyone with the tree "
                    "or an image has: a product sets its own (-DDRIVE_PASSWORD_DEFAULT_MASTER=...)")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  drive_password_check_settings()
endif()
