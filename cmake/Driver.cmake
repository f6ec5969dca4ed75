# Flags and targets shared by the library and the drivers, in both builds.

if(FIRMWARE_BUILD)
  # The image's only runtime is what it links: no exceptions, no RTTI, no stack
  # probes calling into a missing C runtime, no red zone under interrupt handlers.
  # Optimised for size; SSE stays enabled (x64 firmware runs boot-service
  # drivers with it on), which the memory routines use. Link-time optimisation
  # sees each image whole, driver and library together: calls across them are
  # inlined or specialised, and what the image never calls is dropped.
  set(DRIVER_COMPILE_OPTIONS
    --target=x86_64-unknown-windows -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -mno-red-zone -mno-stack-arg-probe -fshort-wchar
    -Oz -flto -ffunction-sections -fdata-sections
    # DWARF for the debug images (below); code generation does not change with it.
    -g -gdwarf-4)
  # Compiled to machine code even so: the C library routines the code generator
  # may call. Defined in bitcode they would be kept in every image, whether it
  # calls them or not.
  set(DRIVER_NATIVE_COMPILE_OPTIONS -fno-lto)
  set(DRIVER_COMPILE_DEFINITIONS DSL_FIRMWARE_BUILD=1)
  # clang for the Windows target leaves CMake without header dependency flags, so
  # a changed header would not rebuild the objects that include it.
  set(CMAKE_DEPFILE_FLAGS_C "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
  set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
  # Images as small as firmware volumes want them: one section per function and
  # data item, unreferenced ones dropped and identical ones folded; read-only
  # data merged into the code; sections and file aligned to 32 bytes instead of
  # a page. /driver only lets lld accept the sub-page alignment; the image it
  # writes is the same.
  set(DRIVER_LINK_OPTIONS
    /opt:ref /opt:icf /merge:.rdata=.text /align:32 /filealign:32 /driver)
  string(REPLACE ";" " " DRIVER_LINK_FLAGS "${DRIVER_LINK_OPTIONS}")
  # The PE subsystem is each target's: boot service driver or application.
  set(CMAKE_CXX_LINK_EXECUTABLE
    "lld-link /nologo /nodefaultlib /fixed:no /dynamicbase /include:DriverImageRelocationAnchor ${DRIVER_LINK_FLAGS} <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
  # Each image's link also writes <Name>.debug beside it: the same objects
  # linked with their DWARF, laid out so that one offset places it where the
  # firmware loaded the image (cmake/link_with_debug_image.py). The shipped image
  # stays as it was, without debug information.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(DEBUG_IMAGE_LINKER ${PROJECT_SOURCE_DIR}/cmake/link_with_debug_image.py)
else()
  # Same language subset as the firmware; the images are shared objects that
  # export only their entry point and the simulator binding, so each one keeps
  # its own copy of the library globals.
  set(DRIVER_COMPILE_OPTIONS
    -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden
    -fno-builtin)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Keep the memory routines from being turned back into C library calls.
    list(APPEND DRIVER_COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
  endif()
  set(DRIVER_COMPILE_DEFINITIONS DSL_HOST_BUILD=1)
endif()

# The firmware link of an image also writes its debug image, Name.debug.
function(add_debug_image name)
  set_target_properties(${name} PROPERTIES
    RULE_LAUNCH_LINK "${Python3_EXECUTABLE} ${DEBUG_IMAGE_LINKER} --debug-image ${CMAKE_BINARY_DIR}/${name}.debug --"
    ADDITIONAL_CLEAN_FILES ${CMAKE_BINARY_DIR}/${name}.debug)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${DEBUG_IMAGE_LINKER})
endfunction()

# add_driver_library(Name SOURCES ...): driver code that more than one driver (and
# its tests) links, built with the drivers' flags.
function(add_driver_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${DRIVER_COMPILE_OPTIONS})
  target_link_libraries(${name} PUBLIC DriverSupportLib PRIVATE ProjectWarnings)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT FIRMWARE_BUILD)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()

# add_driver(Name SOURCES ...): the image Name.efi (firmware, with its debug image
# Name.debug) or Name.so (host), entered at NameEntry.
function(add_driver name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  if(FIRMWARE_BUILD)
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES
      SUFFIX ".efi"
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    target_link_options(${name} PRIVATE /entry:${name}Entry /subsystem:efi_boot_service_driver)
    add_debug_image(${name})
  else()
    add_library(${name} MODULE ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES
      PREFIX ""
      SUFFIX ".so"
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/drivers)
    target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,-Bsymbolic)
  endif()
  target_compile_options(${name} PRIVATE ${DRIVER_COMPILE_OPTIONS})
  target_compile_definitions(${name} PRIVATE ${DRIVER_COMPILE_DEFINITIONS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} DriverSupportLib ProjectWarnings)
  if(NOT FIRMWARE_BUILD)
    # Each image gets its own copy of the primitives and of the binding they use.
    target_link_libraries(${name} PRIVATE DriverSupportLibHost)
  endif()
endfunction()

# add_uefi_application(Name SOURCES ...): a UEFI application image Name.efi (PE
# subsystem 10), entered at NameEntry; firmware build only. It links the driver
# support library for its service pointers and formatter.
function(add_uefi_application name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    SUFFIX ".efi"
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_link_options(${name} PRIVATE /entry:${name}Entry /subsystem:efi_application)
  add_debug_image(${name})
  target_compile_options(${name} PRIVATE ${DRIVER_COMPILE_OPTIONS})
  target_compile_definitions(${name} PRIVATE ${DRIVER_COMPILE_DEFINITIONS})
  target_link_libraries(${name} PRIVATE DriverSupportLib)
endfunction()
