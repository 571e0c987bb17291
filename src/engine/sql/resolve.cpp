// resolve.cpp: name resolution. Binds FROM items to tables (expanding views, subqueries
// and common table expressions into Sources with columns of their own), expands "*",
// binds column names to (cursor, column) with their affinity and collation, finds the
// aggregates of each query level and the result column names.
#include <algorithm>

#include "api/connection.h"
#include "sql/codegen_int.h"
#include "sql/vtable.h"

namespace ostrel {

namespace {

// Counts nested calls of resolveSelect, not the depth of expressions: 200 levels pass and the
// 201st reports an error.
constexpr int kMaxResolveDepth = 200;

// The state owns each Source through a unique_ptr, so the returned pointer stays valid while the
// vector of sources grows.
Source* newSource(Parse* p) {
  CodegenState& st = cgState(p);
  st.sources.push_back(std::make_unique<Source>());
  return st.sources.back().get();
}

// Needs src->cursor and src->table set already: the cursor is the key by which resolveExpr finds
// the Source again, and the two flag vectors get one entry per column of the table.
void registerSource(Parse* p, Source* src) {
  cgState(p).sourceOf[src->cursor] = src;
  src->colUsed.assign(src->table ? src->table->columns.size() : 0, 0);
  src->merged.assign(src->colUsed.size(), 0);
}

bool isRowidName(const std::string& n) {
  return nameEqi(n, "rowid") || nameEqi(n, "oid") || nameEqi(n, "_rowid_");
}

// A table describing the result columns of a subquery, view or CTE.
std::unique_ptr<Table> synthesizeTable(const std::string& name, const SelectInfo* info,
                                       const std::vector<std::string>* rename) {
  // Expects info to hold nCol entries in names, decltypes, affs and colls, so it must run after
  // the select has been resolved.
  auto t = std::make_unique<Table>();
  t->name = name;
  t->estRows = 1000;
  for (int i = 0; i < info->nCol; i++) {
    Column c;
    // A rename list shorter than the column count leaves the remaining columns with the names of
    // the select.
    c.name = (rename && size_t(i) < rename->size()) ? (*rename)[size_t(i)] : info->names[size_t(i)];
    c.type = info->decltypes[size_t(i)];
    c.affinity = info->affs[size_t(i)];
    c.collation = info->colls[size_t(i)];
    t->columns.push_back(std::move(c));
  }
  // Duplicate names get ":1", ":2"... so that each column can be named.
  for (size_t i = 1; i < t->columns.size(); i++) {
    // Each clash appends a suffix to the current name and starts the scan again, because the new
    // name may clash too. With columns a, a, a the second becomes "a:1"; the third first becomes
    // "a:1", meets the second, and ends as "a:1:2".
    int n = 0;
    for (size_t j = 0; j < i; j++) {
      if (nameEqi(t->columns[j].name, t->columns[i].name)) {
        t->columns[i].name += ":" + std::to_string(++n);
        // The loop's j++ wraps this back to 0, so the scan restarts at the first column.
        j = size_t(-1);
      }
    }
  }
  return t;
}

// Marks the scopes between `from` (inclusive) and `to` (exclusive) as naming an outer row.
void markCorrelated(Scope* from, Scope* to) {
  // A null `to` marks every scope out to the outermost. The flag is kept on the scope and also on
  // its SelectInfo, since the scope built by resolveInRow has no info to carry it.
  for (Scope* s = from; s != nullptr && s != to; s = s->outer) {
    s->correlated = true;
    if (s->info) s->info->correlated = true;
  }
}

// Returns the column index, -1 for the rowid, or -3 when nothing matches. Callers that need a real
// column test for >= 0, which leaves the rowid out.
int findColumnIn(const Source* src, const std::string& name, bool qualified) {
  const Table* t = src->table;
  if (t == nullptr) return -3;
  for (size_t i = 0; i < t->columns.size(); i++) {
    if (nameEqi(t->columns[i].name, name)) {
      // A column merged by USING or NATURAL answers only to its qualified name. Otherwise a plain
      // x after "a JOIN b USING (x)" would match in both tables and be reported as ambiguous.
      if (!qualified && i < src->merged.size() && src->merged[i]) return -3;
      return int(i);
    }
  }
  // Tried only after the declared columns, so a column that is itself called "oid" or "rowid"
  // hides the row's own id.
  if (isRowidName(name) && src->hasRowid() && !(t->isView && !src->synth)) {
    // With an INTEGER PRIMARY KEY, "rowid" binds to that column, so that the reference gets its
    // name, type and collation instead of the bare -1.
    if (src->isRealTable() && t->iPKey >= 0) return t->iPKey;
    return -1;
  }
  return -3;  // not found
}

// A col of -1 stands for the rowid. depth is the number of scopes between the expression and the
// one that supplies the row, 0 being the expression's own level.
void bindColumn(Expr* e, Source* src, int col, int depth) {
  e->cursor = src->cursor;
  e->column = col;
  e->depth = depth;
  if (col >= 0 && src->isRealTable() && col == src->table->iPKey) {
    // The INTEGER PRIMARY KEY column is the rowid: keep the column (its name, type and
    // collation) but read the rowid.
  }
  if (col >= 0) {
    const Column& c = src->table->columns[size_t(col)];
    e->affinity = char(c.affinity);
    // Points into the table's column vector, so the columns must not be added to or moved once
    // expressions are bound to them. For function nodes the same field holds a FuncDef, so check
    // e->op before casting it.
    e->resolved = &c;
    if (size_t(col) < src->colUsed.size()) src->colUsed[size_t(col)] = 1;
    // Reading the key column counts as a use of the column and of the rowid, as both flags are
    // set.
    if (src->isRealTable() && col == src->table->iPKey) src->rowidUsed = true;
  } else {
    e->affinity = char(Affinity::kInteger);
    e->resolved = nullptr;
    src->rowidUsed = true;
  }
}

void resolveColumn(Parse* p, Expr* e, Scope* scope) {
  const std::string& name = e->text;
  const std::string& tab = e->table;
  const std::string& dbq = e->db;
  int depth = 0;
  // Works outward from the innermost scope and stops at the first one with a match, so an inner
  // column hides an outer one of the same name, and ambiguity is judged within a single scope.
  for (Scope* s = scope; s != nullptr; s = s->outer, depth++) {
    Source* found = nullptr;
    int foundCol = -3;
    int matches = 0;
    for (Source* src : s->srcs) {
      if (!tab.empty()) {
        if (!nameEqi(src->name, tab)) continue;
        if (!dbq.empty()) {
          // dbName is the qualifier as written in FROM. When it was left out, the name of the
          // database in which the table was found is used, so main.t.x can still match an item
          // written as plain t.
          std::string srcDb = src->dbName;
          if (srcDb.empty() && size_t(src->iDb) < p->db->dbs.size()) {
            srcDb = p->db->dbs[size_t(src->iDb)].name;
          }
          if (!nameEqi(srcDb, dbq)) continue;
        }
      }
      int c = findColumnIn(src, name, !tab.empty());
      if (c == -3) continue;
      if (found == nullptr) {
        found = src;
        foundCol = c;
      }
      matches++;
    }
    if (matches > 1) {
      p->error("ambiguous column name: " + (tab.empty() ? "" : tab + ".") + name);
      return;
    }
    if (found) {
      bindColumn(e, found, foundCol, depth);
      // Every scope passed on the way out now depends on the outer row; the scope that supplies
      // the column does not.
      if (depth > 0) markCorrelated(scope, s);
      return;
    }
    // Result aliases come after the real columns of the same level but before any outer level. In
    // "SELECT a AS b FROM t WHERE b = 1" a column b of t wins, and the alias is used only if t has
    // none.
    if (tab.empty() && s->aliasFallback && s->info && s->info->sel) {
      for (ResultColumn& rc : s->info->sel->columns) {
        if (!rc.alias.empty() && nameEqi(rc.alias, name) && rc.expr) {
          // name, tab and dbq refer to fields of *e, so they must not be read after the node is
          // overwritten on the next line.
          ExprPtr copy = cloneExpr(rc.expr.get());
          *e = std::move(*copy);
          if (depth > 0) markCorrelated(scope, s);
          // The copy is resolved already; resolving again registers its aggregates here.
          resolveExpr(p, e, s);
          return;
        }
      }
    }
  }
  // Reached only after every scope has failed, so "abc" in double quotes is a column where one
  // exists and otherwise the string abc, which is already in e->text.
  if (e->quotedId && tab.empty()) {
    e->op = ExprOp::kString;  // a string in double quotes that names no column
    return;
  }
  std::string full = name;
  if (!tab.empty()) full = (dbq.empty() ? "" : dbq + ".") + tab + "." + name;
  p->error("no such column: " + full);
}

void resolveFunction(Parse* p, Expr* e, Scope* scope) {
  // f(*) is looked up as a call without arguments.
  int nArg = e->starFlag ? 0 : int(e->list.size());
  const FuncDef* def = p->db->funcs.find(e->text, nArg);
  // A negative nArg marks a function with a variable number of arguments, for which minArg is the
  // lower limit. Dropping def here leads to the "wrong number of arguments" message below, since
  // the name itself exists.
  if (def && def->nArg < 0 && nArg < def->minArg) def = nullptr;
  if (def == nullptr) {
    if (p->db->funcs.exists(e->text)) {
      p->error("wrong number of arguments to function " + e->text + "()");
    } else {
      p->error("no such function: " + e->text);
    }
    return;
  }
  e->resolved = def;
  if (def->isAggregate()) {
    // An aggregate needs a query level to belong to, a clause that permits it, and no aggregate
    // around it. This rejects sum(count(x)), aggregates in WHERE, and aggregates in a scope
    // without a SelectInfo.
    if (!scope->allowAgg || scope->inAggArg || scope->info == nullptr) {
      p->error("misuse of aggregate function " + e->text + "()");
      return;
    }
    if (e->distinct && e->list.size() != 1) {
      p->error("DISTINCT aggregates must have exactly one argument");
      return;
    }
    // aggIndex is the node's position in info->aggs, which keeps a raw pointer to it. The node
    // must therefore stay where it is, and entries may be removed only from the end.
    e->aggIndex = int(scope->info->aggs.size());
    scope->info->aggs.push_back(e);
    bool saved = scope->inAggArg;
    scope->inAggArg = true;
    for (ExprPtr& a : e->list) resolveExpr(p, a.get(), scope);
    scope->inAggArg = saved;
    return;
  }
  // Arguments of an ordinary function keep the caller's permissions, so abs(sum(x)) is accepted
  // wherever sum(x) is.
  for (ExprPtr& a : e->list) resolveExpr(p, a.get(), scope);
}

// Resolves a subquery expression's SELECT; checks its column count.
void resolveSubqueryExpr(Parse* p, Expr* e, Scope* scope) {
  // Aggregates inside the subquery belong to it, not to this level.
  bool savedAgg = scope->allowAgg, savedArg = scope->inAggArg;
  SelectInfo* si = resolveSelect(p, e->select.get(), scope);
  // Both flags are put back before the error test, so the caller's scope is unchanged on failure
  // as well.
  scope->allowAgg = savedAgg;
  scope->inAggArg = savedArg;
  if (si == nullptr || p->failed()) return;
  // EXISTS is not held to one column, while a scalar subquery and the right side of IN are.
  if ((e->op == ExprOp::kSubquery || e->op == ExprOp::kIn) && si->nCol != 1) {
    p->error("sub-select returns " + std::to_string(si->nCol) + " columns - expected 1");
    return;
  }
  // Gives the scalar subquery the affinity of its single column, which exprAffinity later reads
  // from the node as it does for a column.
  if (e->op == ExprOp::kSubquery && !si->affs.empty()) e->affinity = char(si->affs[0]);
}

// Expressions of a query level that may not hold aggregates.
void resolveNoAgg(Parse* p, Expr* e, Scope* scope, bool aliases) {
  if (e == nullptr) return;
  bool savedAgg = scope->allowAgg, savedAlias = scope->aliasFallback;
  scope->allowAgg = false;
  // WHERE passes true and so may use result aliases; ON conditions and VALUES rows pass false.
  // Both flags are restored afterwards because all clauses of a level share one scope.
  scope->aliasFallback = aliases;
  resolveExpr(p, e, scope);
  scope->allowAgg = savedAgg;
  scope->aliasFallback = savedAlias;
}

CteEntry* findCte(Parse* p, const std::string& name) {
  CodegenState& st = cgState(p);
  // Searches from the end so that the innermost and latest definition of a name hides earlier
  // ones. The pointer returned leads into st.ctes and becomes invalid when that vector
  // reallocates.
  for (size_t i = st.ctes.size(); i-- > 0;) {
    if (nameEqi(st.ctes[i].cte->name, name)) return &st.ctes[i];
  }
  return nullptr;
}

// Looks only at the direct, unqualified FROM items of this one core; a name inside a nested
// subquery or another core does not count.
bool fromNames(const Select* core, const std::string& name) {
  for (const SrcItem& it : core->from) {
    if (it.subquery == nullptr && it.db.empty() && nameEqi(it.name, name)) return true;
  }
  return false;
}

void fillResultInfo(Parse* p, SelectInfo* info);

// Expands a common table expression reference into src.
bool expandCte(Parse* p, Source* src, CteEntry* entry, const SrcItem& item) {
  CodegenState& st = cgState(p);
  CommonTableExpr* cte = entry->cte;
  // The CTE is being named from inside its own body. The recursive core's permitted reference is
  // taken by resolveFromItem before this function is called, so whatever arrives here is an error.
  if (entry->expanding) {
    if (entry->recursive && entry->recursiveRef) {
      p->error("multiple references to recursive table: " + cte->name);
    } else {
      p->error("circular reference: " + cte->name);
    }
    return false;
  }
  // Each reference works on its own clone, since resolving writes cursors and expanded columns
  // into the tree and infoOf is keyed by the Select's address.
  auto copy = cloneSelect(cte->select.get());
  Select* sel = copy.get();
  entry->expanding = true;
  // The body sees the queries around the select whose WITH defines it (a CTE inside a
  // subquery may name the outer row's columns).
  Scope* around = entry->scope;
  SelectInfo* info = nullptr;
  // Only the CTEs defined so far (and those of enclosing WITHs) are visible inside.
  std::vector<CteEntry> saved(st.ctes.begin() + (entry - st.ctes.data()) + 1, st.ctes.end());
  // If the entry has index 1 in a list of 4, entries 2 and 3 are now in `saved`, keep is 2, and
  // the list is cut to the entry itself and those before it.
  size_t keep = size_t(entry - st.ctes.data()) + 1;
  st.ctes.resize(keep);
  entry = &st.ctes[keep - 1];
  // Recursion takes the RECURSIVE keyword, a UNION or UNION ALL, and a last core that names the
  // CTE directly in its FROM. A self-reference of another form goes down the plain path and ends
  // as a circular reference.
  bool isRecursive = entry->recursive && sel->prior &&
                     (sel->op == CompoundOp::kUnion || sel->op == CompoundOp::kUnionAll) &&
                     fromNames(sel, cte->name);
  if (isRecursive) {
    // The cores before the last one are resolved first, because their column count, types and
    // collations describe the row that the recursive core reads. recursiveRef is still null here,
    // so a self-reference in this part is reported as circular.
    SelectInfo* init = resolveSelect(p, sel->prior.get(), around);
    if (init && !p->failed()) {
      if (!cte->columns.empty() && int(cte->columns.size()) != init->nCol) {
        p->error("table " + cte->name + " has " + std::to_string(init->nCol) + " values for " +
                 std::to_string(cte->columns.size()) + " columns");
      } else {
        Source* ref = newSource(p);
        ref->synth =
            synthesizeTable(cte->name, init, cte->columns.empty() ? nullptr : &cte->columns);
        ref->table = ref->synth.get();
        ref->name = item.alias.empty() ? cte->name : item.alias;
        ref->cursor = p->newCursor();
        // The recursive reference reads its current row from registers: nCol of them for the
        // columns and one more for the rowid.
        ref->baseReg = p->newReg(init->nCol);
        ref->rowidReg = p->newReg();
        ref->recursiveCte = cte;
        registerSource(p, ref);
        // From here the self-reference can be found. The call below resolves only the last core
        // afresh, because resolveSelect reuses the cores already resolved through `init`.
        entry->recursiveRef = ref;
        // The recursive reference is consumed by the FROM lookup below (one only).
        info = resolveSelect(p, sel, around);
        src->recursiveCte = cte;
      }
    }
  } else {
    info = resolveSelect(p, sel, around);
  }
  // Looked up again by index, because a body with a WITH of its own pushes entries and may have
  // moved the vector.
  entry = &st.ctes[keep - 1];
  entry->expanding = false;
  // resolveFromItem moves the reference from recursiveRef to recursiveRefUsed when the FROM clause
  // takes it, so it is found in one field or the other.
  Source* recRef = entry->recursiveRefUsed ? entry->recursiveRefUsed : entry->recursiveRef;
  entry->recursiveRef = nullptr;
  entry->recursiveRefUsed = nullptr;
  // The later CTEs go back in their old order before any return, so the list is whole again for
  // the caller even when the body failed.
  for (CteEntry& e : saved) st.ctes.push_back(e);
  if (info == nullptr || p->failed()) return false;
  if (!cte->columns.empty() && int(cte->columns.size()) != info->nCol) {
    p->error("table " + cte->name + " has " + std::to_string(info->nCol) + " values for " +
             std::to_string(cte->columns.size()) + " columns");
    return false;
  }
  // src takes ownership of the clone. `sel` stays valid, since moving the unique_ptr does not move
  // the Select it points to.
  src->ownedSub = std::move(copy);
  src->sub = sel;
  src->subInfo = info;
  src->synth = synthesizeTable(cte->name, info, cte->columns.empty() ? nullptr : &cte->columns);
  src->table = src->synth.get();
  src->planName = item.alias.empty() ? cte->name : item.alias;
  if (recRef) {
    src->recursiveCte = cte;
    src->recursiveRefSource = recRef;
  }
  return true;
}

// A table-valued function: the arguments of name(a, b, ...) constrain the virtual table's
// hidden columns in order (hidden1 = a AND hidden2 = b ...), joined to the item's ON terms so
// that they hold in the item's own loop.
bool bindTableArguments(Parse* p, SrcItem& item, Source* src) {
  const Table* t = src->table;
  std::vector<int> hidden;
  for (size_t i = 0; i < t->columns.size(); i++) {
    if (t->columns[i].hidden) hidden.push_back(int(i));
  }
  // Fewer arguments than hidden columns are fine: the trailing hidden columns are left
  // unconstrained.
  if (item.funcArgs.size() > hidden.size()) {
    p->error("too many arguments on " + t->name + "() - max " + std::to_string(hidden.size()));
    return false;
  }
  // For f(1, 5) with an ON condition c, the result is ((c AND hidden1 = 1) AND hidden2 = 5).
  for (size_t k = 0; k < item.funcArgs.size(); k++) {
    auto col = std::make_unique<Expr>();
    col->op = ExprOp::kColumn;
    col->text = t->columns[size_t(hidden[k])].name;
    // The reference is still unbound. It is qualified with the source's own name so that a later
    // lookup does not match a column of the same name in another FROM item.
    col->table = src->name;
    col->pos = item.pos;
    auto eq = std::make_unique<Expr>();
    eq->op = ExprOp::kEq;
    eq->left = std::move(col);
    eq->right = std::move(item.funcArgs[k]);
    eq->pos = item.pos;
    if (item.on) {
      auto both = std::make_unique<Expr>();
      both->op = ExprOp::kAnd;
      both->left = std::move(item.on);
      both->right = std::move(eq);
      item.on = std::move(both);
    } else {
      item.on = std::move(eq);
    }
  }
  // The argument expressions have been moved out, so the emptied list is dropped and the item is
  // an ordinary table reference from now on.
  item.funcArgs.clear();
  item.isFunction = false;
  return true;
}

// Resolves one FROM item into a Source.
Source* resolveFromItem(Parse* p, SrcItem& item, Scope* outer, int index) {
  CodegenState& st = cgState(p);
  Source* src = nullptr;
  if (item.join == JoinType::kRight || item.join == JoinType::kFull) {
    p->error("RIGHT and FULL OUTER JOINs are not currently supported");
    return nullptr;
  }
  // The subquery is resolved against the scope around the whole select, so it may name outer rows
  // but not its neighbours in the same FROM.
  if (item.subquery) {
    src = newSource(p);
    SelectInfo* info = resolveSelect(p, item.subquery.get(), outer);
    if (info == nullptr || p->failed()) return nullptr;
    src->sub = item.subquery.get();
    src->subInfo = info;
    // An invented name such as "(subquery-1)" serves the plan and the table description only;
    // src->name stays empty, so no qualifier can be matched against it.
    std::string nm =
        item.alias.empty() ? "(subquery-" + std::to_string(++st.subqueryCount) + ")" : item.alias;
    src->synth = synthesizeTable(nm, info, nullptr);
    src->table = src->synth.get();
    src->name = item.alias;
    src->planName = nm;
  } else {
    // A database qualifier or a function call rules out a CTE. Otherwise a CTE is looked up first
    // and hides a table or view of the same name.
    CteEntry* cte = item.db.empty() && !item.isFunction ? findCte(p, item.name) : nullptr;
    if (cte && cte->expanding && cte->recursive && cte->recursiveRef) {
      // The recursive part's reference to its own CTE: the current row's registers.
      Source* ref = cte->recursiveRef;
      cte->recursiveRef = nullptr;  // a second reference is an error
      cte->recursiveRefUsed = ref;
      // expandCte has already given this Source its cursor, registers and table, so only the facts
      // about this FROM item are filled in, and the code at the end of the function is skipped.
      ref->name = item.alias.empty() ? cte->cte->name : item.alias;
      ref->index = index;
      ref->join = item.join;
      ref->leftJoin = item.join == JoinType::kLeft || item.join == JoinType::kNaturalLeft;
      ref->on = item.on.get();
      ref->planName = ref->name;
      return ref;
    }
    if (cte && cte->expanding && cte->recursive && cte->recursiveRefUsed) {
      p->error("multiple references to recursive table: " + item.name);
      return nullptr;
    }
    if (cte) {
      src = newSource(p);
      if (!expandCte(p, src, cte, item)) return nullptr;
      src->name = item.alias.empty() ? item.name : item.alias;
    } else {
      int iDb = 0;
      Table* t = findTable(p->db, item.db, item.name, &iDb);
      // The module is consulted only when no table of that name was found, so an existing table
      // takes precedence.
      if (t == nullptr && item.isFunction && item.db.empty() && p->db->modules.count(item.name)) {
        // A module used as a table-valued function: a table of its own name, connected for
        // this statement and owned by its program.
        auto own = std::make_shared<Table>();
        own->name = item.name;
        own->isVirtual = true;
        own->module = item.name;
        own->iDb = 0;
        p->prog->keepAlive.push_back(own);
        t = own.get();
        iDb = 0;
      }
      if (t == nullptr) {
        p->error("no such table: " + (item.db.empty() ? "" : item.db + ".") + item.name);
        return nullptr;
      }
      src = newSource(p);
      src->iDb = iDb;
      src->dbName = item.db;
      src->name = item.alias.empty() ? item.name : item.alias;
      if (t->isView) {
        // viewStack holds the views being expanded at the moment. If v1 selects from v2 and v2
        // from v1, the second arrival at v1 is caught here instead of recursing further. Naming
        // one view twice side by side is allowed, since it is popped in between.
        for (const Table* v : st.viewStack) {
          if (v == t) {
            p->error("view " + t->name + " is circularly defined");
            return nullptr;
          }
        }
        if (!t->viewSelect) {
          p->error("view " + t->name + " has no SELECT");
          return nullptr;
        }
        // The stored definition is shared between uses of the view, so resolution works on a copy
        // that belongs to this Source.
        src->ownedSub = cloneSelect(t->viewSelect.get());
        st.viewStack.push_back(t);
        // A view sees no enclosing query and no WITH of the statement.
        std::vector<CteEntry> savedCtes;
        // The list is empty while the view is resolved. The second swap and the pop both come
        // before the error test, so a failed view leaves the CTE list and the view stack as they
        // were.
        savedCtes.swap(st.ctes);
        SelectInfo* info = resolveSelect(p, src->ownedSub.get(), nullptr);
        savedCtes.swap(st.ctes);
        st.viewStack.pop_back();
        if (info == nullptr || p->failed()) return nullptr;
        if (!t->viewColumns.empty() && int(t->viewColumns.size()) != info->nCol) {
          p->error("expected " + std::to_string(t->viewColumns.size()) + " columns for '" +
                   t->name + "' but got " + std::to_string(info->nCol));
          return nullptr;
        }
        src->sub = src->ownedSub.get();
        src->subInfo = info;
        src->synth =
            synthesizeTable(t->name, info, t->viewColumns.empty() ? nullptr : &t->viewColumns);
        src->table = src->synth.get();
        src->planName = src->name;
      } else if (t->isVirtual) {
        // Comes before anything reads t->columns: bindTableArguments looks for hidden columns in
        // that list.
        Status cs = connectVirtualTable(p->db, t, false);
        if (!cs.isOk()) {
          p->error(cs);
          return nullptr;
        }
        src->table = t;
        src->planName = src->name;
        p->useDatabase(iDb, false);
        if (!item.indexedBy.empty()) {
          p->error("no such index: " + item.indexedBy);
          return nullptr;
        }
        // Must run before src->on is taken from item.on at the end of the function, or the
        // argument constraints would be missing from the Source's condition.
        if (item.isFunction && !bindTableArguments(p, item, src)) return nullptr;
      } else if (item.isFunction) {
        p->error("no such table-valued function: " + item.name);
        return nullptr;
      } else {
        src->table = t;
        src->planName = src->name;
        p->useDatabase(iDb, false);
        if (!item.indexedBy.empty()) {
          bool ok = false;
          for (const Index* ix : t->indexes) ok = ok || nameEqi(ix->name, item.indexedBy);
          if (!ok) {
            p->error("no such index: " + item.indexedBy);
            return nullptr;
          }
        }
      }
    }
  }
  src->index = index;
  src->join = item.join;
  src->leftJoin = item.join == JoinType::kLeft || item.join == JoinType::kNaturalLeft;
  // A raw pointer to the item's condition. Code that later wraps item.on in another node has to
  // set it again, as applyUsing does.
  src->on = item.on.get();
  src->indexedBy = item.indexedBy;
  src->notIndexed = item.notIndexed;
  src->cursor = p->newCursor();
  // Comes last because the cursor and the table must both be set by now.
  registerSource(p, src);
  return src;
}

// Returns a reference that is already bound at depth 0 and marks the column as used. col must be a
// real column index, not -1. When resolveExpr meets the node later, it recognises the cursor and
// only works out the depth.
ExprPtr makeColumnRef(Source* src, int col) {
  auto e = std::make_unique<Expr>();
  e->op = ExprOp::kColumn;
  e->text = src->table->columns[size_t(col)].name;
  e->table = src->name;
  bindColumn(e.get(), src, col, 0);
  return e;
}

ExprPtr makeBinary(ExprOp op, ExprPtr l, ExprPtr r) {
  auto e = std::make_unique<Expr>();
  e->op = op;
  e->left = std::move(l);
  e->right = std::move(r);
  return e;
}

// USING and NATURAL: equality terms added to the ON condition, right-hand columns merged.
void applyUsing(Parse* p, Select* sel, SelectInfo* info) {
  // The first item has nothing to its left, so joining starts with the second.
  for (size_t i = 1; i < sel->from.size() && i < info->srcs.size(); i++) {
    SrcItem& item = sel->from[i];
    Source* right = info->srcs[i];
    std::vector<std::string> cols = item.usingCols;
    bool natural = item.join == JoinType::kNatural || item.join == JoinType::kNaturalLeft;
    if (natural) {
      // NATURAL joins on each visible column of the right table whose name some table to the left
      // has as well. With no shared name the list stays empty and no condition is added.
      for (const Column& c : right->table->columns) {
        if (c.hidden) continue;
        for (size_t j = 0; j < i; j++) {
          // The test for >= 0 means that a right-hand column called "rowid" is not paired with the
          // implicit rowid of a left table.
          if (findColumnIn(info->srcs[j], c.name, false) >= 0) {
            cols.push_back(c.name);
            break;
          }
        }
      }
    }
    for (const std::string& name : cols) {
      int rc = findColumnIn(right, name, true);
      Source* left = nullptr;
      int lc = -3;
      // Takes the left-most table that has the name, passing over merged columns. In "a JOIN b
      // USING (x) JOIN c USING (x)" the second condition is therefore a.x = c.x, not b.x = c.x.
      for (size_t j = 0; j < i && left == nullptr; j++) {
        int c = findColumnIn(info->srcs[j], name, false);
        if (c >= 0) {
          left = info->srcs[j];
          lc = c;
        }
      }
      if (rc < 0 || left == nullptr) {
        p->error("cannot join using column " + name + " - column not present in both tables");
        return;
      }
      // Hides the right-hand copy from "*" and from unqualified names; b.x still reaches it.
      right->merged[size_t(rc)] = 1;
      ExprPtr eq = makeBinary(ExprOp::kEq, makeColumnRef(left, lc), makeColumnRef(right, rc));
      if (item.on) {
        item.on = makeBinary(ExprOp::kAnd, std::move(item.on), std::move(eq));
      } else {
        item.on = std::move(eq);
      }
      // item.on now has a new top node, so the Source's pointer is refreshed after each added
      // term.
      right->on = item.on.get();
    }
  }
}

void expandStars(Parse* p, Select* sel, SelectInfo* info) {
  bool any = false;
  for (const ResultColumn& rc : sel->columns) {
    if (rc.expr && rc.expr->op == ExprOp::kStar) any = true;
  }
  // Without a star the list is left alone, and the moving of columns below is avoided.
  if (!any) return;
  std::vector<ResultColumn> out;
  for (ResultColumn& rc : sel->columns) {
    if (!rc.expr || rc.expr->op != ExprOp::kStar) {
      out.push_back(std::move(rc));
      continue;
    }
    if (info->srcs.empty()) {
      p->error("no tables specified");
      return;
    }
    const std::string& tab = rc.expr->table;
    bool matched = false;
    for (Source* src : info->srcs) {
      // An empty table name is a bare "*", which takes every source; "t.*" takes those with a
      // matching name or alias.
      if (!tab.empty() && !nameEqi(src->name, tab)) continue;
      matched = true;
      for (size_t c = 0; c < src->table->columns.size(); c++) {
        const Column& col = src->table->columns[c];
        if (col.hidden) continue;
        // Given a(x, y) JOIN b(x, z) USING (x), "*" yields x, y, z, while "b.*" still yields x, z.
        // This reads the merged flags, so applyUsing has to run first.
        if (tab.empty() && src->merged[c]) continue;
        ResultColumn x;
        x.expr = makeColumnRef(src, int(c));
        x.span = col.name;
        out.push_back(std::move(x));
      }
    }
    if (!matched) {
      p->error("no such table: " + tab);
      return;
    }
  }
  sel->columns = std::move(out);
}

// Needs stars expanded and result expressions resolved, since affinity and collation are read from
// the bound nodes. The lists are cleared first and end up with nCol entries each.
void fillResultInfo(Parse* p, SelectInfo* info) {
  Select* sel = info->sel;
  info->nCol = int(sel->columns.size());
  info->names.clear();
  info->decltypes.clear();
  info->affs.clear();
  info->colls.clear();
  for (ResultColumn& rc : sel->columns) {
    Expr* e = rc.expr.get();
    std::string name;
    std::string decl;
    if (!rc.alias.empty()) {
      name = rc.alias;
    } else if (e && e->op == ExprOp::kColumn) {
      // The name comes from the table definition, so "SELECT ID" on a column declared as id is
      // called "id". For the rowid `resolved` is null, and the name is the text as written.
      const Column* c = static_cast<const Column*>(e->resolved);
      name = c ? c->name : e->text;
    } else {
      name = rc.span;
    }
    if (e && e->op == ExprOp::kColumn && e->resolved) {
      decl = static_cast<const Column*>(e->resolved)->type;
    }
    info->names.push_back(name);
    info->decltypes.push_back(decl);
    info->affs.push_back(e ? exprAffinity(e) : Affinity::kBlob);
    info->colls.push_back(e ? exprCollationName(e) : "");
  }
  (void)p;
}

bool isIntegerLiteral(const Expr* e, int64_t* v) {
  if (e && e->op == ExprOp::kInteger) {
    *v = e->ival;
    return true;
  }
  return false;
}

// ORDER BY / GROUP BY terms that name a result column by position or alias.
int matchResultColumn(Parse* p, Expr* e, SelectInfo* info, const char* clause, int termNo,
                      bool* bad) {
  *bad = false;
  // COLLATE is stripped first, so "ORDER BY 2 COLLATE NOCASE" still means the second result
  // column.
  const Expr* x = e;
  while (x && x->op == ExprOp::kCollate) x = x->left.get();
  int64_t k = 0;
  if (isIntegerLiteral(x, &k)) {
    // Positions count from 1: with three result columns 2 returns index 1, while 0 and 4 are
    // errors. *bad tells such an error from the plain -1, which means the term is an ordinary
    // expression.
    if (k < 1 || k > info->nCol) {
      p->error(ordinalText(termNo) + " " + clause +
               " term out of range - should be between 1 and " + std::to_string(info->nCol));
      *bad = true;
      return -1;
    }
    return int(k - 1);
  }
  // Only a bare name that is not yet bound can be an alias, and it is compared with explicit AS
  // names only; an unaliased column is left to normal name resolution.
  if (x && x->op == ExprOp::kColumn && x->table.empty() && x->cursor < 0) {
    for (int i = 0; i < info->nCol; i++) {
      const ResultColumn& rc = info->sel->columns[size_t(i)];
      if (!rc.alias.empty() && nameEqi(rc.alias, x->text)) return i;
    }
  }
  return -1;
}

SelectInfo* resolveCore(Parse* p, Select* sel, Scope* outer, bool compoundPart) {
  CodegenState& st = cgState(p);
  auto owned = std::make_unique<SelectInfo>();
  SelectInfo* info = owned.get();
  st.infos.push_back(std::move(owned));
  // Registered before any work is done, but `resolved` stays false until the end, so resolveSelect
  // does not hand out a half-filled info as finished.
  st.infoOf[sel] = info;
  info->sel = sel;
  info->scope.outer = outer;
  info->scope.info = info;
  Scope* scope = &info->scope;

  if (sel->isValues) {
    // The first row sets the width that all rows must have, and its expressions alone give the
    // columns their affinities.
    size_t n = sel->valuesRows.empty() ? 0 : sel->valuesRows[0].size();
    for (ExprList& row : sel->valuesRows) {
      if (row.size() != n) {
        p->error("all VALUES must have the same number of terms");
        return nullptr;
      }
      for (ExprPtr& v : row) resolveNoAgg(p, v.get(), scope, false);
    }
    info->nCol = int(n);
    for (size_t i = 0; i < n; i++) {
      info->names.push_back("column" + std::to_string(i + 1));
      info->decltypes.push_back("");
      info->affs.push_back(sel->valuesRows.empty() ? Affinity::kBlob
                                                   : exprAffinity(sel->valuesRows[0][i].get()));
      info->colls.push_back("");
    }
    info->resolved = true;
    return p->failed() ? nullptr : info;
  }

  for (size_t i = 0; i < sel->from.size(); i++) {
    Source* src = resolveFromItem(p, sel->from[i], outer, int(i));
    if (src == nullptr || p->failed()) return nullptr;
    // A subquery or CTE in FROM that names an outer row's column makes this select depend on
    // that row too: it is run again for each outer row, not once.
    if (src->subInfo != nullptr && src->subInfo->correlated) {
      info->correlated = true;
      scope->correlated = true;
    }
    info->srcs.push_back(src);
  }
  // Column names can be bound at this level only from here on, which is why FROM items were
  // resolved against `outer`.
  scope->srcs = info->srcs;
  // The order matters: the merged flags must exist before "*" is expanded, and the added ON terms
  // before the conditions are resolved.
  applyUsing(p, sel, info);
  if (p->failed()) return nullptr;
  expandStars(p, sel, info);
  if (p->failed()) return nullptr;
  // Possible after expansion, for instance when a star covers only hidden columns.
  if (sel->columns.empty()) {
    p->error("no result columns");
    return nullptr;
  }

  // ON conditions see the items to their left and themselves; resolving them against the
  // whole FROM list is the lenient superset.
  for (Source* src : info->srcs) {
    if (src->on) resolveNoAgg(p, src->on, scope, false);
  }

  scope->allowAgg = true;
  for (ResultColumn& rc : sel->columns) resolveExpr(p, rc.expr.get(), scope);
  scope->allowAgg = false;
  if (p->failed()) return nullptr;
  // GROUP BY and ORDER BY depend on this step, because matchResultColumn checks positions against
  // info->nCol.
  fillResultInfo(p, info);

  // Aliases are allowed but aggregates are not: with "count(*) AS n", a WHERE on n copies the
  // count into the condition and is rejected as a misuse.
  resolveNoAgg(p, sel->where.get(), scope, true);
  if (p->failed()) return nullptr;

  for (size_t i = 0; i < sel->groupBy.size(); i++) {
    bool bad = false;
    int k = matchResultColumn(p, sel->groupBy[i].get(), info, "GROUP BY", int(i) + 1, &bad);
    if (bad) return nullptr;
    if (k >= 0) {
      Expr* target = sel->columns[size_t(k)].expr.get();
      bool hasAgg = false;
      for (Expr* a : info->aggs) {
        (void)a;
        hasAgg = true;
      }
      (void)hasAgg;
      // The position or alias is replaced by a copy of the result expression, so "SELECT a + b,
      // count(*) ... GROUP BY 1" groups by a + b.
      sel->groupBy[i] = cloneExpr(target);
    }
    // Aggregates are let through for a moment so that the growing list reveals them. In the
    // example above GROUP BY 2 copies count(*), the list grows by one, and the clause gets its own
    // message.
    size_t nAgg = info->aggs.size();
    scope->allowAgg = true;
    resolveExpr(p, sel->groupBy[i].get(), scope);
    scope->allowAgg = false;
    if (p->failed()) return nullptr;
    if (info->aggs.size() != nAgg) {
      p->error("aggregate functions are not allowed in the GROUP BY clause");
      return nullptr;
    }
  }

  if (sel->having) {
    scope->allowAgg = true;
    scope->aliasFallback = true;
    resolveExpr(p, sel->having.get(), scope);
    scope->allowAgg = false;
    scope->aliasFallback = false;
    if (p->failed()) return nullptr;
  }

  // A part of a compound leaves ORDER BY to resolveSelect, where the terms refer to the result of
  // the whole compound.
  if (!compoundPart) {
    for (size_t i = 0; i < sel->orderBy.size(); i++) {
      bool bad = false;
      int k = matchResultColumn(p, sel->orderBy[i].expr.get(), info, "ORDER BY", int(i) + 1, &bad);
      if (bad) return nullptr;
      if (k < 0) {
        scope->allowAgg = true;
        scope->aliasFallback = true;
        resolveExpr(p, sel->orderBy[i].expr.get(), scope);
        scope->allowAgg = false;
        scope->aliasFallback = false;
        if (p->failed()) return nullptr;
      }
      // One entry per term: the index of a result column, or -1 when the term is an expression of
      // its own, resolved in place.
      info->orderRef.push_back(k);
    }
  }
  // GROUP BY or HAVING alone makes the query an aggregate one, even if no aggregate function is
  // called.
  info->isAgg = !sel->groupBy.empty() || !info->aggs.empty() || sel->having != nullptr;

  // LIMIT and OFFSET see no columns of this level.
  Scope limitScope;
  // A scope without sources whose parent is `outer`: LIMIT may name an outer row's column, and
  // that row is as many levels away as it is from the core itself.
  limitScope.outer = outer;
  if (sel->limit) resolveExpr(p, sel->limit.get(), &limitScope);
  if (sel->offset) resolveExpr(p, sel->offset.get(), &limitScope);
  // limitScope is a local without the select's info, so its flag has to be copied by hand.
  if (limitScope.correlated) info->correlated = true;
  if (p->failed()) return nullptr;
  info->resolved = true;
  return info;
}

const char* compoundOpName(CompoundOp op) {
  switch (op) {
    case CompoundOp::kUnion:
      return "UNION";
    case CompoundOp::kUnionAll:
      return "UNION ALL";
    case CompoundOp::kIntersect:
      return "INTERSECT";
    case CompoundOp::kExcept:
      return "EXCEPT";
    default:
      return "";
  }
}

}  // namespace

bool sameExpr(const Expr* a, const Expr* b) {
  // Two null operands are equal; null and an expression are not.
  if (a == nullptr || b == nullptr) return a == b;
  if (a->op != b->op) return false;
  // Bound columns are compared by what they refer to, so "a" and "t.a" are equal when both lead to
  // the same cursor and column.
  if (a->op == ExprOp::kColumn) return a->cursor == b->cursor && a->column == b->column;
  if (a->text != b->text || a->ival != b->ival || a->rval != b->rval || a->notFlag != b->notFlag ||
      a->list.size() != b->list.size())
    return false;
  // Expressions that hold a subquery never count as equal, not even a node compared with itself.
  if (a->select || b->select) return false;
  if (!sameExpr(a->left.get(), b->left.get()) || !sameExpr(a->right.get(), b->right.get()))
    return false;
  for (size_t i = 0; i < a->list.size(); i++) {
    if (!sameExpr(a->list[i].get(), b->list[i].get())) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------

SelectInfo* resolveSelect(Parse* p, Select* sel, Scope* outer) {
  if (sel == nullptr || p->failed()) return nullptr;
  CodegenState& st = cgState(p);
  auto it = st.infoOf.find(sel);
  // Makes a repeated call harmless, which expandCte relies on when it resolves the initial cores
  // first and then the whole compound.
  if (it != st.infoOf.end() && it->second->resolved) return it->second;
  if (++st.resolveDepth > kMaxResolveDepth) {
    // The counter is undone here because this return skips the decrement at the end.
    st.resolveDepth--;
    p->error("too many levels of nested queries");
    return nullptr;
  }
  // WITH: its CTEs are visible in every core of this select.
  size_t cteMark = st.ctes.size();
  // The WITH may hang on any core of the chain, so all of them are searched before the first core
  // is resolved.
  for (Select* s = sel; s != nullptr; s = s->prior.get()) {
    if (s->with) {
      for (CommonTableExpr& cte : s->with->ctes) {
        CteEntry e;
        e.cte = &cte;
        e.recursive = s->with->recursive;
        // Bodies are resolved later, at each reference, but against the scope where the WITH
        // stands and not where the CTE is used.
        e.scope = outer;
        st.ctes.push_back(e);
      }
    }
  }

  SelectInfo* result = nullptr;
  if (sel->prior == nullptr) {
    result = resolveCore(p, sel, outer, false);
  } else {
    std::vector<Select*> cores;
    // `sel` is the last core and prior leads to the left. For A UNION B EXCEPT C the chain reads
    // C, B, A; it is reversed so that the left-most core, which supplies the names, comes first.
    for (Select* s = sel; s != nullptr; s = s->prior.get()) cores.push_back(s);
    std::reverse(cores.begin(), cores.end());
    SelectInfo* first = nullptr;
    bool ok = true;
    for (size_t i = 0; i < cores.size() && ok; i++) {
      Select* c = cores[i];
      SelectInfo* ci = nullptr;
      auto found = st.infoOf.find(c);
      if (found != st.infoOf.end() && found->second->resolved && c != sel) {
        ci = found->second;
      } else if (c->prior && c != sel) {
        // An inner compound node already resolved as a whole (recursive CTE set-up).
        ci = resolveCore(p, c, outer, true);
      } else {
        ci = resolveCore(p, c, outer, true);
      }
      if (ci == nullptr || p->failed()) {
        ok = false;
        break;
      }
      if (first == nullptr) {
        // Later cores are measured against the first one only, which is enough to give all of them
        // the same width.
        first = ci;
      } else if (ci->nCol != first->nCol) {
        p->error(std::string("SELECTs to the left and right of ") + compoundOpName(c->op) +
                 " do not have the same number of result columns");
        ok = false;
      }
    }
    if (ok) {
      // The last core's info doubles as that of the whole compound, so its own names and types are
      // overwritten with those of the first core.
      SelectInfo* top = st.infoOf[sel];
      // The compound's column names, types and affinities are those of its left-most core.
      top->names = first->names;
      top->decltypes = first->decltypes;
      top->affs = first->affs;
      top->colls = first->colls;
      top->orderRef.clear();
      // A term is matched in three steps: by position or alias in the first core, then by result
      // name in any core from left to right, then as an expression equal to one of the first
      // core's columns. Every term must end up as a column index.
      for (size_t i = 0; i < sel->orderBy.size() && ok; i++) {
        bool bad = false;
        Expr* e = sel->orderBy[i].expr.get();
        int k = matchResultColumn(p, e, first, "ORDER BY", int(i) + 1, &bad);
        if (bad) {
          ok = false;
          break;
        }
        const Expr* x = e;
        while (x && x->op == ExprOp::kCollate) x = x->left.get();
        if (k < 0 && x && x->op == ExprOp::kColumn && x->table.empty()) {
          for (size_t c = 0; c < cores.size() && k < 0; c++) {
            SelectInfo* ci = st.infoOf[cores[c]];
            for (int j = 0; j < ci->nCol; j++) {
              if (nameEqi(ci->names[size_t(j)], x->text)) {
                k = j;
                break;
              }
            }
          }
        }
        if (k < 0) {
          // An expression equal to a result column of the left-most core.
          ExprPtr copy = cloneExpr(x);
          // A trial run on a copy of the first core's scope, so the changed flag does not reach
          // the real one. The scope still points to first->info, so aggregates in the term are
          // added to first->aggs.
          Scope tmp = first->scope;
          tmp.allowAgg = true;
          size_t nAgg = first->aggs.size();
          Status savedErr = p->err;
          resolveExpr(p, copy.get(), &tmp);
          bool failed = p->failed();
          // A term that cannot be resolved is only a failed match here, so the error it raised is
          // withdrawn.
          p->err = savedErr;
          // The entries just added point into `copy`, which is destroyed at the end of this block;
          // they must go, or the list would hold dangling pointers.
          first->aggs.resize(nAgg);
          if (!failed) {
            for (int j = 0; j < first->nCol; j++) {
              if (sameExpr(copy.get(), first->sel->columns[size_t(j)].expr.get())) {
                k = j;
                break;
              }
            }
          }
        }
        if (k < 0) {
          p->error(ordinalText(int(i) + 1) +
                   " ORDER BY term does not match any column in the result set");
          ok = false;
          break;
        }
        top->orderRef.push_back(k);
      }
      Scope limitScope;
      limitScope.outer = outer;
      if (ok && sel->limit) resolveExpr(p, sel->limit.get(), &limitScope);
      if (ok && sel->offset) resolveExpr(p, sel->offset.get(), &limitScope);
      // If one core depends on an outer row, the whole compound does.
      for (Select* c : cores) {
        if (st.infoOf[c]->correlated) top->correlated = true;
      }
      if (limitScope.correlated) top->correlated = true;
      result = (ok && !p->failed()) ? top : nullptr;
    }
  }
  // Drops this select's own CTEs along with the depth count, for failed selects too, so that its
  // siblings do not see them.
  st.ctes.resize(cteMark);
  st.resolveDepth--;
  return p->failed() ? nullptr : result;
}

void resolveExpr(Parse* p, Expr* e, Scope* scope) {
  if (e == nullptr || p->failed()) return;
  switch (e->op) {
    case ExprOp::kColumn:
      // A cloned expression may now sit at another query level than its original. The binding is
      // kept if the source is still visible, and only the depth is worked out again.
      if (e->cursor >= 0 && cgState(p).sourceOf.count(e->cursor)) {
        // Already bound (a copied alias expression, or a generated join term).
        Source* src = cgState(p).sourceOf[e->cursor];
        bool inScope = false;
        int depth = 0;
        for (Scope* s = scope; s && !inScope; s = s->outer, depth++) {
          for (Source* x : s->srcs) {
            if (x == src) {
              inScope = true;
              e->depth = depth;
              if (depth > 0) markCorrelated(scope, s);
              break;
            }
          }
        }
        if (inScope) return;
        // The source is not visible from here, so the old binding is dropped and the name is
        // looked up afresh.
        e->cursor = -1;
      }
      resolveColumn(p, e, scope);
      return;
    case ExprOp::kStar:
      // expandStars has replaced the stars of the result list by now, so one met here stands where
      // an expression is required.
      p->error("near \"*\": syntax error");
      return;
    case ExprOp::kFunction:
      resolveFunction(p, e, scope);
      return;
    case ExprOp::kSubquery:
    case ExprOp::kExists:
      resolveSubqueryExpr(p, e, scope);
      return;
    case ExprOp::kIn:
      resolveExpr(p, e->left.get(), scope);
      if (e->select) {
        resolveSubqueryExpr(p, e, scope);
      } else {
        for (ExprPtr& x : e->list) resolveExpr(p, x.get(), scope);
      }
      return;
    case ExprOp::kCollate:
      // Checked while resolving, so an unknown collation is an error even if nothing is ever
      // compared with it.
      if (findCollation(p->db, e->text) == nullptr) {
        p->error("no such collation sequence: " + e->text);
        return;
      }
      resolveExpr(p, e->left.get(), scope);
      return;
    case ExprOp::kVector:
      for (ExprPtr& x : e->list) resolveExpr(p, x.get(), scope);
      return;
    default:
      // Absent operands are null, and resolveExpr returns at once for those, so one path serves
      // unary, binary and list operators.
      resolveExpr(p, e->left.get(), scope);
      resolveExpr(p, e->right.get(), scope);
      resolveExpr(p, e->escape.get(), scope);
      for (ExprPtr& x : e->list) resolveExpr(p, x.get(), scope);
      if (e->select) resolveSubqueryExpr(p, e, scope);
      return;
  }
}

// Binds e against a single row of one table. The row is read through rs.cursor if that is >= 0;
// otherwise a new cursor number is made as a key only, and the values come from the registers at
// baseReg and rowidReg.
void resolveInRow(Parse* p, Expr* e, const RowScope& rs) {
  if (e == nullptr || rs.table == nullptr) return;
  Source* src = newSource(p);
  src->table = rs.table;
  src->name = rs.alias.empty() ? rs.table->name : rs.alias;
  src->iDb = rs.table->iDb;
  src->cursor = rs.cursor >= 0 ? rs.cursor : p->newCursor();
  src->baseReg = rs.cursor >= 0 ? 0 : rs.baseReg;
  src->rowidReg = rs.cursor >= 0 ? 0 : rs.rowidReg;
  registerSource(p, src);
  CodegenState& st = cgState(p);
  // The SelectInfo is created only to keep the scope alive in the state; it belongs to no Select
  // and is not entered in infoOf.
  st.infos.push_back(std::make_unique<SelectInfo>());
  SelectInfo* info = st.infos.back().get();
  info->srcs.push_back(src);
  info->scope.srcs.push_back(src);
  // Without an info resolveFunction rejects aggregates, and there are no result aliases to fall
  // back on.
  info->scope.info = nullptr;
  Scope* scope = &info->scope;
  // Names that the row's table does not have are looked up in the statement's outer scope, if one
  // is set.
  scope->outer = static_cast<Scope*>(p->outerScope);
  resolveExpr(p, e, scope);
}

// ---------------------------------------------------------------------------------------
// Affinity and collation of expressions.

Affinity exprAffinity(const Expr* e) {
  if (e == nullptr) return Affinity::kBlob;
  switch (e->op) {
    case ExprOp::kColumn:
    case ExprOp::kSubquery:
      // A zero affinity means that none was assigned, and it is reported as kBlob, which
      // compareAffinity treats as having none.
      return e->affinity ? Affinity(e->affinity) : Affinity::kBlob;
    case ExprOp::kCast:
      return affinityOfType(e->text.c_str());
    case ExprOp::kCollate:
      return exprAffinity(e->left.get());
    default:
      return Affinity::kBlob;
  }
}

// An empty result means that the expression has no collation of its own. *isExplicit is set only
// for a COLLATE operator, which compareCollation ranks above a column's collation.
std::string exprCollationName(const Expr* e, bool* isExplicit) {
  if (isExplicit) *isExplicit = false;
  while (e) {
    if (e->op == ExprOp::kCollate) {
      if (isExplicit) *isExplicit = true;
      return e->text;
    }
    if (e->op == ExprOp::kColumn) {
      const Column* c = static_cast<const Column*>(e->resolved);
      return c ? c->collation : "";
    }
    // The collation of a column survives unary plus and CAST only through COLLATE.
    if (e->op == ExprOp::kPlus || e->op == ExprOp::kConcat || e->op == ExprOp::kCast) {
      // Look for an explicit COLLATE on the left operand.
      const Expr* l = e->left.get();
      if (l && l->op == ExprOp::kCollate) {
        if (isExplicit) *isExplicit = true;
        return l->text;
      }
    }
    return "";
  }
  return "";
}

// Null has two meanings, no collation at all or an unknown name; only the second sets an error on
// p.
const Collation* exprCollation(Parse* p, const Expr* e, bool* isExplicit) {
  std::string name = exprCollationName(e, isExplicit);
  if (name.empty()) return nullptr;
  const Collation* c = findCollation(p->db, name);
  if (c == nullptr) p->error("no such collation sequence: " + name);
  return c;
}

const Collation* compareCollation(Parse* p, const Expr* l, const Expr* r) {
  bool lx = false, rx = false;
  std::string ln = exprCollationName(l, &lx);
  std::string rn = exprCollationName(r, &rx);
  std::string name;
  // Precedence is explicit COLLATE on the left, explicit on the right, the left side's own
  // collation, then the right side's. So "a = b COLLATE NOCASE" uses NOCASE whatever column a
  // declares.
  if (lx) {
    name = ln;
  } else if (rx) {
    name = rn;
  } else if (!ln.empty() || (l && l->op == ExprOp::kColumn)) {
    name = ln;  // a column has a collation even when it is the default BINARY
  } else {
    name = rn;
  }
  // Null stands for plain BINARY comparison, so callers need not look that collation up.
  if (name.empty() || nameEqi(name, "BINARY")) return nullptr;
  const Collation* c = findCollation(p->db, name);
  if (c == nullptr) p->error("no such collation sequence: " + name);
  return c;
}

static bool isNumericAff(Affinity a) {
  return a == Affinity::kInteger || a == Affinity::kReal || a == Affinity::kNumeric;
}

Affinity compareAffinity(const Expr* l, const Expr* r) {
  Affinity a = exprAffinity(l), b = exprAffinity(r);
  // One numeric side is enough: an INTEGER column compared with '5' gives kNumeric. A TEXT column
  // compared with the literal 5 gives kText, as the literal has no affinity.
  if (isNumericAff(a) || isNumericAff(b)) return Affinity::kNumeric;
  if (a == Affinity::kText || b == Affinity::kText) {
    // TEXT applies only when the other side has no affinity; two TEXT sides need none.
    if (a == Affinity::kText && b == Affinity::kText) return Affinity::kBlob;
    return Affinity::kText;
  }
  return Affinity::kBlob;
}

}  // namespace ostrel
