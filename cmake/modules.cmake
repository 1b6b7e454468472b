# vantorix_module(<name> [DIR <dir>] SOURCES ... [DEPENDS ...] [PRIVATE_DEPENDS ...])
#
# Declares the static library vantorix_<name> from <dir> (default src/<name>). Its headers are
# reached as "<dir name>/<header>.h" through an include root that holds only that directory, so
# a module that does not link vantorix_<name> cannot include them. DEPENDS are the modules and
# libraries its headers need (passed on to whoever links it), PRIVATE_DEPENDS those only its
# sources need.

set(VANTORIX_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
set(VANTORIX_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/module-include)

function(vantorix_module name)
  cmake_parse_arguments(M "" "DIR" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(dir_name ${M_DIR} NAME)
  set(root ${VANTORIX_INCLUDE_ROOTS}/${dir_name})
  if(NOT EXISTS ${root}/${dir_name})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${M_DIR} ${root}/${dir_name} SYMBOLIC)
  endif()
  add_library(vantorix_${name} STATIC ${M_SOURCES})
  target_include_directories(vantorix_${name} PUBLIC ${root})
  target_compile_definitions(vantorix_${name} PUBLIC ASIO_STANDALONE SPDLOG_FMT_EXTERNAL)
  target_compile_options(vantorix_${name} PRIVATE ${VANTORIX_WARNINGS})
  target_link_libraries(vantorix_${name} PUBLIC ${M_DEPENDS} PRIVATE ${M_PRIVATE_DEPENDS})
endfunction()
