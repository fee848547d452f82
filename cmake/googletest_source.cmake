# GoogleTest built from its sources at CRATECLASHERS_GTEST_SOURCE, with the
# build's own compiler (a cross build has no installed GoogleTest of its
# kind), as the targets GTest::gtest and GTest::gtest_main; once per build.
function(crateclashers_googletest_from_source)
  if(TARGET gtest)
    return()
  endif()
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${CRATECLASHERS_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endfunction()
