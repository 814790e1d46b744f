# orvane_add_runtime_copy(<name>): a static library built from the runtime's
# sources with everything orvane_executor compiles and links with, read from
# that target when the build is generated (so a setting added to it later
# reaches the copies as well). Targets that need flags of their own (the fuzz
# build) or the internal symbols of a shared build (tests, benchmarks) link a
# copy instead of changing orvane_executor.
function(orvane_add_runtime_copy name)
  add_library(${name} STATIC ${orvane_sources})
  set(from orvane_executor)
  foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    set_property(TARGET ${name} PROPERTY ${prop} "$<TARGET_PROPERTY:${from},${prop}>")
  endforeach()
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_include_directories(${name} PUBLIC "$<TARGET_PROPERTY:${from},INTERFACE_INCLUDE_DIRECTORIES>")
  target_link_libraries(${name} PUBLIC "$<TARGET_PROPERTY:${from},LINK_LIBRARIES>")
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
