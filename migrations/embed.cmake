# cmake -DSRC_DIR=<dir> -DOUT=<file.cpp> -P embed.cmake
# Writes a C++ source that defines lw::migrations::FS(): every *.sql file of
# SRC_DIR, by file name, with its bytes.
file(GLOB files RELATIVE ${SRC_DIR} ${SRC_DIR}/*.sql)
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(name IN LISTS files)
  file(READ ${SRC_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char f${i}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", std::string(f${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from migrations/*.sql by migrations/embed.cmake. Do not edit.
#include \"migrations/migrations.h\"

namespace lw::migrations {
namespace {
${body}}  // namespace

const platform::FileTree& FS() {
  static const platform::FileTree tree(platform::FileTree::Files{
${table}  });
  return tree;
}

}  // namespace lw::migrations
")
# Leave an unchanged file alone so that nothing depending on it rebuilds.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
