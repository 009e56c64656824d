# Shared build rules for the package extension and the test-only runtime extension.
file(GLOB QUENLO_RUNTIME_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../src/runtime/*.cpp)
file(GLOB QUENLO_NATIVE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../src/native/*.cpp)

find_package(Threads REQUIRED)

function(quenlo_add_extension name)
  # NOMINSIZE: -Os would slow the kernels and the coroutine driver; the module is small anyway.
  nanobind_add_module(${name} NB_STATIC NOMINSIZE NB_DOMAIN ${name} ${ARGN} ${QUENLO_RUNTIME_SOURCES} ${QUENLO_NATIVE_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src)
  target_compile_definitions(${name} PRIVATE QUENLO_EXTENSION_ID=${name})
  target_link_libraries(${name} PRIVATE Threads::Threads)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  if(QUENLO_WERROR)
    target_compile_options(${name} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      # GCC 12 reports impossible overlaps inside std::string's operator+ at -O2 (GCC bug 105329):
      # shown, not fatal.
      target_compile_options(${name} PRIVATE -Wno-error=restrict)
    endif()
  endif()
  if(QUENLO_SANITIZE)
    target_compile_options(${name} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -O1 -g)
    target_link_options(${name} PRIVATE -fsanitize=address,undefined)
  else()
    # The C++ runtime is linked in (its symbols stay local, see the version script below): loading
    # a separate libstdc++ was a millisecond of every `import quenlo`. Sanitizer builds keep the
    # shared one, whose allocation functions the sanitizer intercepts.
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  # Only the module entry point leaves the shared library (template instantiations from the
  # standard library headers would otherwise be exported as weak symbols).
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map")
  file(WRITE "${map}" "{ global: PyInit_${name}; local: *; };\n")
  target_link_options(${name} PRIVATE "-Wl,--exclude-libs,ALL" "-Wl,--version-script=${map}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${map}")
endfunction()
