// trans.cpp: BEGIN, COMMIT / END, ROLLBACK [TO], SAVEPOINT, RELEASE, and ATTACH / DETACH.
//
// Transaction statements compile to one AutoCommit or Savepoint instruction: the VM owns
// the transaction state of the connection (api/connection.h) and its error messages.
// ATTACH and DETACH are actions that add or remove a database of the connection.
#include "api/connection.h"
#include "sql/schema_edit.h"

namespace ostrel {

void compileTransaction(Parse* p, Stmt* s) {
  P4 name;
  name.kind = P4::kText;
  name.text = s->savepoint.empty() ? s->name : s->savepoint;
  switch (s->kind) {
    case StmtKind::kBegin:
      p->emit(Op::kAutoCommit, 0, 0, int(s->transType));
      break;
    case StmtKind::kCommit:
      p->emit(Op::kAutoCommit, 1, 0);
      break;
    case StmtKind::kRollback:
      if (!name.text.empty()) {
        p->emit(Op::kSavepoint, 2, 0, 0, name);
      } else {
        p->emit(Op::kAutoCommit, 1, 1);
      }
      break;
    case StmtKind::kSavepoint:
      p->emit(Op::kSavepoint, 0, 0, 0, name);
      break;
    case StmtKind::kRelease:
      p->emit(Op::kSavepoint, 1, 0, 0, name);
      break;
    default:
      p->error("not a transaction statement");
      break;
  }
}

namespace {

// The text of an ATTACH operand: a string, an identifier or a number.
bool constantText(const Expr* e, std::string* out) {
  if (e == nullptr) return false;
  switch (e->op) {
    case ExprOp::kString:
    case ExprOp::kColumn:
      *out = e->text;
      return true;
    case ExprOp::kInteger:
      *out = std::to_string(e->ival);
      return true;
    case ExprOp::kNull:
      *out = "";
      return true;
    default:
      return false;
  }
}

// At most this many attached databases besides main and temp.
constexpr size_t kMaxAttached = 10;

class AttachAction : public ProgramAction {
 public:
  std::string file, name;
  Status run(ostrel3_conn* db, std::vector<std::vector<Value>>*) override {
    if (!db->autocommit) {
      return Status(OSTREL_RC_ERROR, "cannot ATTACH database within transaction");
    }
    if (findDatabase(db, name) >= 0) {
      return Status(OSTREL_RC_ERROR, "database " + name + " is already in use");
    }
    if (db->dbs.size() >= 2 + kMaxAttached) {
      return Status(OSTREL_RC_ERROR,
                    "too many attached databases - max " + std::to_string(kMaxAttached));
    }
    std::unique_ptr<Btree> bt;
    std::string full;
    bool readOnly = false;
    int flags = db->openFlags ? db->openFlags : (OSTREL_OPEN_READWRITE | OSTREL_OPEN_CREATE);
    Status os = openDatabaseFile(db, file.c_str(), flags, nullptr, &bt, &full, &readOnly);
    if (!os.isOk()) {
      // A file that cannot be opened is named in the message.
      if ((os.code() & 0xff) == OSTREL_RC_CANTOPEN) {
        return Status(os.code(), "unable to open database: " + file);
      }
      return os;
    }
    if (db->dbs.size() < 2) db->dbs.resize(2);
    DbEntry e;
    e.name = name;
    e.file = full;
    e.bt = std::move(bt);
    e.schema = std::make_unique<Schema>();
    e.readOnly = readOnly;
    db->dbs.push_back(std::move(e));
    Status st = loadSchema(db, int(db->dbs.size()) - 1);
    if (!st.isOk()) {
      db->dbs.pop_back();
      return st;
    }
    return Status::ok();
  }
};

class DetachAction : public ProgramAction {
 public:
  std::string name;
  Status run(ostrel3_conn* db, std::vector<std::vector<Value>>*) override {
    int i = findDatabase(db, name);
    if (i < 0) return Status(OSTREL_RC_ERROR, "no such database: " + name);
    if (i < 2) return Status(OSTREL_RC_ERROR, "cannot detach database " + name);
    if (!db->autocommit || db->dbs[size_t(i)].bt->inReadTrans() ||
        db->dbs[size_t(i)].bt->inWriteTrans() || db->activeStatements > 1) {
      return Status(OSTREL_RC_ERROR, "database " + name + " is locked");
    }
    db->dbs.erase(db->dbs.begin() + i);
    return Status::ok();
  }
};

}  // namespace

void compileAttach(Parse* p, Stmt* s) {
  auto act = std::make_shared<AttachAction>();
  if (!constantText(s->attachFile.get(), &act->file) ||
      !constantText(s->attachName.get(), &act->name)) {
    p->error("ATTACH needs a constant file name and schema name");
    return;
  }
  if (act->name.empty()) {
    p->error("ATTACH needs a schema name");
    return;
  }
  emitAction(p, act);
}

void compileDetach(Parse* p, Stmt* s) {
  auto act = std::make_shared<DetachAction>();
  if (!constantText(s->attachName.get(), &act->name)) act->name = s->name;
  emitAction(p, act);
}

void compileCreateTrigger(Parse* p, Stmt* s) {
  compileCreateView(p, s);
}

}  // namespace ostrel
