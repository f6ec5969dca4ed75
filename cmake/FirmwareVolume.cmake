# The drivers as firmware files, and one firmware volume that holds them all.
#
# Each driver folder has a FirmwareFile.cmake that declares, with firmware_file(),
# the driver's file GUID, the protocols its entry point needs before it can do its
# work (CONSUMES) and the protocols it leaves installed (PRODUCES). Protocols are
# named by the constant that declares their GUID in a header. The dependency
# expression of the driver's file requires every protocol it consumes.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# firmware_file(Name FILE_GUID guid CONSUMES guid-names... PRODUCES guid-names...)
function(firmware_file name)
  cmake_parse_arguments(ARG "" "FILE_GUID" "CONSUMES;PRODUCES" ${ARGN})
  # CMake's expressions have no counted repeats: five hex groups and 36 characters.
  string(LENGTH "${ARG_FILE_GUID}" length)
  if(NOT length EQUAL 36 OR NOT ARG_FILE_GUID MATCHES "^[0-9A-Fa-f]+-[0-9A-Fa-f]+-[0-9A-Fa-f]+-[0-9A-Fa-f]+-[0-9A-Fa-f]+$")
    message(FATAL_ERROR "firmware_file(${name}): FILE_GUID '${ARG_FILE_GUID}' is not a GUID in registry form")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "firmware_file(${name}): unexpected '${ARG_UNPARSED_ARGUMENTS}'")
  endif()
  set_property(GLOBAL PROPERTY FIRMWARE_FILE_${name}_GUID ${ARG_FILE_GUID})
  set_property(GLOBAL PROPERTY FIRMWARE_FILE_${name}_CONSUMES ${ARG_CONSUMES})
  set_property(GLOBAL PROPERTY FIRMWARE_FILE_${name}_PRODUCES ${ARG_PRODUCES})
endfunction()

# add_firmware_volume(Name DRIVERS drivers... HEADER_DIRS folders... [COMPRESS LZMA]):
# the target NameVolume, which writes ${CMAKE_BINARY_DIR}/Name.fv, one
# ffs/<Driver>.ffs per driver, in the order given, and Name.fv.manifest.json, what
# each file is meant to hold. With COMPRESS LZMA each image is
# stored in an LZMA section and the files go to ffs-lzma/ instead.
function(add_firmware_volume name)
  cmake_parse_arguments(ARG "" "COMPRESS" "DRIVERS;HEADER_DIRS" ${ARGN})
  set(volume ${CMAKE_BINARY_DIR}/${name}.fv)
  set(files_dir ${CMAKE_BINARY_DIR}/ffs)
  set(json "{}")
  if(ARG_COMPRESS)
    string(TOLOWER "${ARG_COMPRESS}" compress)
    if(NOT compress STREQUAL "lzma")
      message(FATAL_ERROR "add_firmware_volume(${name}): COMPRESS '${ARG_COMPRESS}' is not LZMA")
    endif()
    set(files_dir ${CMAKE_BINARY_DIR}/ffs-${compress})
    string(JSON json SET "${json}" compress "\"${compress}\"")
  endif()
  string(JSON json SET "${json}" output "\"${volume}\"")
  string(JSON json SET "${json}" files_dir "\"${files_dir}\"")
  set(dirs "[]")
  foreach(dir IN LISTS ARG_HEADER_DIRS)
    string(JSON length LENGTH "${dirs}")
    string(JSON dirs SET "${dirs}" ${length} "\"${dir}\"")
  endforeach()
  string(JSON json SET "${json}" header_dirs "${dirs}")

  set(entries "[]")
  set(files)
  set(declarations)
  foreach(driver IN LISTS ARG_DRIVERS)
    set(declaration ${PROJECT_SOURCE_DIR}/${driver}/FirmwareFile.cmake)
    if(NOT EXISTS ${declaration})
      message(FATAL_ERROR "${driver} has no FirmwareFile.cmake: declare its file GUID and what it consumes and "
                          "produces with firmware_file() (see cmake/FirmwareVolume.cmake)")
    endif()
    include(${declaration})
    list(APPEND declarations ${declaration})
    get_property(guid GLOBAL PROPERTY FIRMWARE_FILE_${driver}_GUID)
    if(NOT guid)
      message(FATAL_ERROR "${declaration} does not call firmware_file(${driver} ...)")
    endif()
    get_property(consumes GLOBAL PROPERTY FIRMWARE_FILE_${driver}_CONSUMES)
    get_property(produces GLOBAL PROPERTY FIRMWARE_FILE_${driver}_PRODUCES)
    set(entry "{}")
    string(JSON entry SET "${entry}" name "\"${driver}\"")
    string(JSON entry SET "${entry}" file_guid "\"${guid}\"")
    string(JSON entry SET "${entry}" image "\"${CMAKE_BINARY_DIR}/${driver}.efi\"")
    foreach(kind consumes produces)
      set(items "[]")
      foreach(item IN LISTS ${kind})
        string(JSON length LENGTH "${items}")
        string(JSON items SET "${items}" ${length} "\"${item}\"")
      endforeach()
      string(JSON entry SET "${entry}" ${kind} "${items}")
    endforeach()
    string(JSON length LENGTH "${entries}")
    string(JSON entries SET "${entries}" ${length} "${entry}")
    list(APPEND files ${files_dir}/${driver}.ffs)
  endforeach()
  string(JSON json SET "${json}" drivers "${entries}")
  set(description ${CMAKE_BINARY_DIR}/${name}.fv.json)
  file(CONFIGURE OUTPUT ${description} CONTENT "${json}\n" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${declarations})

  add_custom_command(
    OUTPUT ${volume}
    BYPRODUCTS ${files} ${volume}.manifest.json
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/fvtool.py build ${description}
            --depfile ${CMAKE_BINARY_DIR}/${name}.fv.d
    DEPENDS ${ARG_DRIVERS} ${PROJECT_SOURCE_DIR}/tools/fvtool.py ${description}
    DEPFILE ${CMAKE_BINARY_DIR}/${name}.fv.d
    COMMENT "Firmware volume ${name}.fv: ${ARG_DRIVERS}"
    VERBATIM)
  add_custom_target(${name}Volume ALL DEPENDS ${volume})
endfunction()
