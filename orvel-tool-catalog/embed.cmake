# Writes OUTPUT: a C++ source that holds the text of INPUT as a raw string literal.
file(READ "${INPUT}" content)
string(FIND "${content}" ")orvel_catalog\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from catalog.json by embed.cmake.\n"
  "#include \"orvel-tool-catalog/catalog.h\"\n\n"
  "namespace orvel::tool_catalog {\n\n"
  "namespace {\nconstexpr std::string_view kText = R\"orvel_catalog(${content})orvel_catalog\";\n}  // namespace\n\n"
  "std::string_view bundled_catalog_text() { return kText; }\n\n"
  "}  // namespace orvel::tool_catalog\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
