# Writes OUTPUT, a C++ source that defines NAMESPACE::NAME as the text of
# INPUT: files that are programs of their own (Python) stay in the tree as
# such, and the binaries carry them.
file(READ "${INPUT}" text)
string(FIND "${text}" ")EMBEDDED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT} by cmake/Embed.cmake.\n"
     "namespace ${NAMESPACE} {\n"
     "extern char const ${NAME}[];\n"
     "char const ${NAME}[] = R\"EMBEDDED(${text})EMBEDDED\";\n"
     "}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
