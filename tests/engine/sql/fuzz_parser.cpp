// libFuzzer target: the parser over every statement of the input, and the completeness test.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ostrel3.h"
#include "sql/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at < text.size()) {
    std::unique_ptr<ostrel::Stmt> s;
    int tail = 0;
    ostrel::Status st = ostrel::parseStatement(text.data() + at, int(text.size() - at), &s, &tail);
    if (!st.isOk() || !s || tail <= 0) break;
    at += size_t(tail);
  }
  ostrel::ExprPtr e;
  (void)ostrel::parseExpression(text.c_str(), &e);
  (void)ostrel3_complete(text.c_str());
  return 0;
}
