# Run at every build (sim/CMakeLists.txt): writes the commit the tree is
# built from into OUTPUT, rewriting it only when it changed, so that a build
# on the same commit compiles and links nothing again. "unknown" outside a
# git checkout (a tree unpacked from an archive).
#   cmake -DSOURCE=DIR -DOUTPUT=FILE -DVERSION=X.Y.Z -P commit.cmake
find_package(Git QUIET)
set(commit unknown)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE} rev-parse --verify -q HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(commit ${head})
  endif()
endif()
file(WRITE ${OUTPUT}.new
     "// Written by cmake/commit.cmake at build time.\n"
     "#include \"report/version.hpp\"\n\n"
     "namespace rehearse {\n\n"
     "const char* const kToolVersion = \"${VERSION}\";\n"
     "const char* const kToolCommit = \"${commit}\";\n\n"
     "}  // namespace rehearse\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
