# orvane_add_runtime_copy(<name>): a static library built from the sources
# of orvane_executor with everything it compiles and links with. Targets
# that need flags of their own (the fuzz build) or the internal symbols of a
# shared build (tests, benchmarks) link a copy instead of changing
# orvane_executor.
#
# The settings are copied when the project's top folder has been read, so
# sources and dependencies given to orvane_executor after the copy was
# declared reach the copy as well.
function(orvane_add_runtime_copy name)
  add_library(${name} STATIC)
  # Deferred arguments are expanded when the call runs: pass the name as text.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
                            CALL _orvane_copy_runtime_settings [[${name}]])")
endfunction()

function(_orvane_copy_runtime_settings name)
  set(from orvane_executor)
  get_target_property(dir ${from} SOURCE_DIR)
  get_target_property(sources ${from} SOURCES)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
    target_sources(${name} PRIVATE ${source})
  endforeach()
  foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
               INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
               INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES POSITION_INDEPENDENT_CODE)
    get_target_property(value ${from} ${prop})
    if(value)
      set_property(TARGET ${name} APPEND PROPERTY ${prop} ${value})
    endif()
  endforeach()
  # A static copy hands every library it uses on to whoever links it, even
  # when orvane_executor is shared and keeps them to itself.
  get_target_property(libs ${from} LINK_LIBRARIES)
  if(libs)
    target_link_libraries(${name} PUBLIC ${libs})
  endif()
endfunction()
