# The runtime library's file names and, when it is shared, its binary
# interface: liborvane-executor.a, or liborvane-executor.so.<soversion>
# exporting the public API only.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  # Before 1.0 a minor release may change the binary interface.
  set(orvane_soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(orvane_soversion ${PROJECT_VERSION_MAJOR})
endif()
set_target_properties(orvane_executor PROPERTIES
  OUTPUT_NAME orvane-executor
  EXPORT_NAME executor
  VERSION ${PROJECT_VERSION}
  SOVERSION ${orvane_soversion})

get_target_property(orvane_library_type orvane_executor TYPE)
if(NOT orvane_library_type STREQUAL "SHARED_LIBRARY")
  return()
endif()

# The shared library exports every symbol of namespace orvane except those of
# orvane::internal, in each form the compiler gives them (functions and
# variables, vtables, type information, thunks), and hides the rest: the
# runtime's internals and its private copies of Boost and standard templates.
#
# A linker version script is used rather than export annotations so that a
# public function added later is exported without anyone remembering to mark
# it. Version scripts have no "except", and a global pattern wins over a
# local one, so the patterns spell out "orvane:: not followed by internal::"
# one letter at a time.
set(orvane_symbol_forms
  ""
  "vtable?for?"
  "VTT?for?"
  "typeinfo?for?"
  "typeinfo?name?for?"
  "non-virtual?thunk?to?"
  "virtual?thunk?to?"
  "covariant?return?thunk?to?"
  "guard?variable?for?"
  "TLS?init?function?for?"
  "TLS?wrapper?function?for?"
)
set(orvane_not_internal
  "[!i]"
  "i[!n]"
  "in[!t]"
  "int[!e]"
  "inte[!r]"
  "inter[!n]"
  "intern[!a]"
  "interna[!l]"
  "internal[a-zA-Z0-9_]"
)
set(orvane_version_script "{\n  global:\n    extern \"C++\" {\n")
foreach(form IN LISTS orvane_symbol_forms)
  foreach(rest IN LISTS orvane_not_internal)
    string(APPEND orvane_version_script "      ${form}orvane::${rest}*;\n")
  endforeach()
endforeach()
string(APPEND orvane_version_script "    };\n  local:\n    *;\n};\n")
set(orvane_map ${CMAKE_CURRENT_BINARY_DIR}/orvane-executor.map)
file(CONFIGURE OUTPUT ${orvane_map} CONTENT "${orvane_version_script}")

target_link_options(orvane_executor PRIVATE "LINKER:--version-script=${orvane_map}")
set_property(TARGET orvane_executor APPEND PROPERTY LINK_DEPENDS ${orvane_map})
if(NOT ORVANE_SANITIZE)
  # Every library it needs is named when it is linked (the sanitizer
  # runtimes are left to the program).
  target_link_options(orvane_executor PRIVATE "LINKER:--no-undefined")
endif()
