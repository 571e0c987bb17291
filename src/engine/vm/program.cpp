// program.cpp: opcode names and the text renderings of a program (EXPLAIN's p4 column and
// the one-line-per-instruction listing of programToText).
#include "vm/program.h"

#include <cstdio>

#include "sql/catalog.h"
#include "vm/func.h"

namespace ostrel {

namespace {

// The opcode table, walked by opName: names come from the X-macro so they cannot drift
// from the enum.
const char* const kOpNames[] = {
#define OSTREL_OP_NAME(name, doc) #name,
    OSTREL_OPCODES(OSTREL_OP_NAME)
#undef OSTREL_OP_NAME
};

// kNumOps comes after the last opcode in the enum and so equals their count. This equality is what
// lets opName index the table after one bounds check.
static_assert(sizeof(kOpNames) / sizeof(kOpNames[0]) == size_t(Op::kNumOps), "one name per opcode");

}  // namespace

const char* opName(Op op) {
  size_t i = size_t(op);
  if (i >= size_t(Op::kNumOps)) return "?";
  return kOpNames[i];
}

// When it returns false, *out may still hold older text, so a caller that reuses the string must
// clear it, as programToText does.
bool renderP4(const Instr& in, std::string* out) {
  const P4& p4 = in.p4;
  char buf[64];
  switch (p4.kind) {
    case P4::kNone:
      return false;
    case P4::kInt:
    case P4::kInt64:
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(p4.i));
      *out = buf;
      return true;
    case P4::kReal: {
      int n = formatDouble(p4.r, buf);
      // The length comes from formatDouble, so no terminator in buf is relied on.
      out->assign(buf, size_t(n));
      return true;
    }
    case P4::kText:
      *out = p4.text;
      return true;
    case P4::kKeyInfo: {
      if (!p4.keyInfo) return false;
      const KeyInfo& ki = *p4.keyInfo;
      std::snprintf(buf, sizeof buf, "k(%d", ki.nField);
      *out = buf;
      for (int i = 0; i < ki.nField; ++i) {
        out->push_back(',');
        // desc and coll may be shorter than nField; fields past their end count as ascending and
        // BINARY. Two fields with only the second descending and no collations give k(2,B,-B).
        if (i < int(ki.desc.size()) && ki.desc[size_t(i)]) out->push_back('-');
        const Collation* c = i < int(ki.coll.size()) ? ki.coll[size_t(i)] : nullptr;
        if (!c || c == collationBinary() || c->name == "BINARY") {
          out->push_back('B');
        } else {
          *out += c->name;
        }
      }
      out->push_back(')');
      return true;
    }
    case P4::kFunc: {
      if (!p4.func) return false;
      // A negative nArg means the function itself fixes no count, so the call's own count in p5 is
      // shown: nArg -1 with p5 3 gives (3).
      int n = p4.func->nArg >= 0 ? p4.func->nArg : int(in.p5);
      std::snprintf(buf, sizeof buf, "(%d)", n);
      *out = p4.func->name + buf;
      return true;
    }
    case P4::kColl:
      if (!p4.coll) return false;
      *out = p4.coll->name;
      return true;
    case P4::kValue: {
      if (!p4.value || p4.value->isNull()) return false;
      // The text is taken from a copy, so rendering works on its own Value and not on the default
      // the program shares.
      Value v(*p4.value);
      const char* z = v.asText();
      if (!z) return false;
      out->assign(z, size_t(v.n()));
      return true;
    }
    case P4::kTable: {
      // The cast rests on the kind tag alone, so whoever sets kTable must store a Table pointer.
      if (!p4.ptr) return false;
      *out = static_cast<const Table*>(p4.ptr)->name;
      return true;
    }
    case P4::kPointer:
      return false;
  }
  return false;
}

std::string programToText(const Program& prog) {
  std::string out;
  // Holds only the short fixed columns. The p4 text and the comment can be of any length and are
  // appended straight to out, so they are not cut.
  char line[160];
  std::string p4;
  for (size_t addr = 0; addr < prog.ops.size(); ++addr) {
    const Instr& in = prog.ops[addr];
    if (!renderP4(in, &p4)) p4.clear();
    std::snprintf(line, sizeof line, "%4zu %-14s %4d %4d %4d ", addr, opName(in.op), in.p1, in.p2,
                  in.p3);
    out += line;
    out += p4;
    std::snprintf(line, sizeof line, " %u", unsigned(in.p5));
    out += line;
    if (!in.comment.empty()) {
      out += " ; ";
      out += in.comment;
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace ostrel
