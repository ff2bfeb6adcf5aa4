# cmake -DIN=bundle.pem -DOUT=embedded_roots.cpp -P embed_roots.cmake
file(READ ${IN} _pem)
string(FIND "${_pem}" "-----BEGIN CERTIFICATE-----" _first)
if(_first EQUAL -1)
  message(FATAL_ERROR "${IN} holds no PEM certificate")
endif()
string(FIND "${_pem}" ")PEM\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE ${OUT}.tmp
  "// Generated from ${IN}; do not edit.\n"
  "#include \"update_checker/client.h\"\n"
  "namespace stemcard::update {\n"
  "std::string_view embedded_root_certificates() {\n"
  "  static constexpr char kRoots[] = R\"PEM(${_pem})PEM\";\n"
  "  return {kRoots, sizeof kRoots - 1};\n"
  "}\n"
  "}  // namespace stemcard::update\n")
file(RENAME ${OUT}.tmp ${OUT})
