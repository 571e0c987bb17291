// ast.h: the syntax tree the parser builds and the compiler reads.
//
// Ownership: every node is owned by its parent through std::unique_ptr; a Stmt owns its
// whole tree. Names keep their spelling as written, with quotes removed ("a""b" -> a"b);
// comparisons of names ignore ASCII case. Source positions (`pos`, byte offsets into the
// statement text) are kept where error messages need them.
//
// The resolver annotates Expr nodes in place (the fields under "filled by the resolver"):
// the parser leaves them at their defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel {

struct Select;
struct Expr;
using ExprPtr = std::unique_ptr<Expr>;
using ExprList = std::vector<ExprPtr>;

enum class ExprOp : uint8_t {
  // Leaves.
  kNull,
  kInteger,   // ival. A leading '-' stays a kNeg node, except that -9223372036854775808
              // and the signed numbers of DEFAULT and PRAGMA values come folded. TRUE and
              // FALSE are kInteger 1 / 0 with text holding the word as written.
  kFloat,     // rval
  kString,    // text
  kBlob,      // text holds the raw bytes (decoded from X'..')
  kVariable,  // parameter: text is "?", "?N", ":name", "@name", "$name"; ival = its index
  kColumn,    // [db.][table.]column: db, table, text (column name)
  kStar,      // "*" in a result list or count(*): table holds "t" for "t.*"
  // Operators. Unary: left. Binary: left, right.
  kNeg, kPlus, kNot, kBitNot,
  kAnd, kOr,
  kEq, kNe, kLt, kLe, kGt, kGe, kIs, kIsNot,
  kAdd, kSub, kMul, kDiv, kMod, kConcat, kBitAnd, kBitOr, kShl, kShr,
  kIsNull,   // x ISNULL, x IS NULL (left)
  kNotNull,  // x NOTNULL, x NOT NULL, x IS NOT NULL (left)
  kLike,     // left LIKE right [ESCAPE escape]; notFlag for NOT LIKE; text "like" or "glob"
             // ("glob", "regexp", "match" operators use text to name the function)
  kBetween,  // left BETWEEN list[0] AND list[1]; notFlag
  kIn,       // left IN (list) or left IN (select) or left IN table (table); notFlag
  kExists,   // EXISTS (select); notFlag never set (NOT EXISTS is kNot over kExists)
  kSubquery, // scalar (select)
  kCase,     // CASE [left] WHEN list[0] THEN list[1] ... [ELSE right] END
  kCast,     // CAST(left AS text), text = the type name as written
  kCollate,  // left COLLATE text
  kFunction, // text(list) / text(DISTINCT list) / text(*) (starFlag); filter unused for now.
             // CURRENT_DATE / CURRENT_TIME / CURRENT_TIMESTAMP are calls without arguments
             // of "current_date", "current_time", "current_timestamp".
  kRaise,    // RAISE(IGNORE|ROLLBACK|ABORT|FAIL, text): ival = the action (ConflictAction)
  kVector,   // (a, b, ...): list, for row values
};

struct Expr {
  ExprOp op = ExprOp::kNull;
  ExprPtr left;
  ExprPtr right;
  ExprPtr escape;      // LIKE ... ESCAPE
  ExprList list;       // function arguments, IN list, CASE WHEN/THEN pairs, BETWEEN bounds
  std::unique_ptr<Select> select;  // IN (SELECT), EXISTS, scalar subquery
  std::string text;    // string value, function or column name, type name, collation
  std::string table;   // column qualifier
  std::string db;      // database qualifier
  int64_t ival = 0;
  double rval = 0;
  bool notFlag = false;
  bool distinct = false;  // function(DISTINCT ...)
  bool starFlag = false;  // function(*)
  bool quotedId = false;  // kColumn written as "name": a string if it names no column
  int pos = -1;           // byte offset of the expression's first token
  int height = 1;         // nodes on the longest path down from here (parser; limits depth)

  // Filled by the resolver.
  int cursor = -1;         // kColumn: the FROM-clause cursor it refers to
  int column = -1;         // kColumn: column index (-1 = rowid)
  int depth = 0;           // kColumn: how many query levels out the source is (correlation)
  int aggIndex = -1;       // kFunction aggregate / kColumn in an aggregate query: slot
  char affinity = 0;       // Affinity letter of a column reference, or 0
  const void* resolved = nullptr;  // the catalog object or FuncDef it resolved to
};

// Conflict resolution of INSERT OR ..., UPDATE OR ..., and ON CONFLICT of constraints.
enum class ConflictAction : uint8_t { kDefault, kRollback, kAbort, kFail, kIgnore, kReplace };

enum class JoinType : uint8_t { kInner, kLeft, kCross, kNatural, kNaturalLeft, kRight, kFull };

// One item of a FROM clause.
struct SrcItem {
  std::string db;      // schema qualifier or empty
  std::string name;    // table or view name (empty for a subquery)
  std::string alias;   // AS alias or empty
  std::unique_ptr<Select> subquery;  // (SELECT ...) AS alias
  std::vector<ExprPtr> funcArgs;     // table-valued function arguments: name(args)
  bool isFunction = false;
  JoinType join = JoinType::kInner;  // how this item joins the items before it
  ExprPtr on;                        // ON condition
  std::vector<std::string> usingCols;  // USING (a, b)
  std::string indexedBy;             // INDEXED BY name
  bool notIndexed = false;           // NOT INDEXED
  int pos = -1;
};

struct OrderTerm {
  ExprPtr expr;
  bool desc = false;
  int nulls = 0;  // 0 default, 1 NULLS FIRST, 2 NULLS LAST
};

struct ResultColumn {
  ExprPtr expr;        // kStar for "*" and "t.*"
  std::string alias;   // AS name, or a bare name after the expression
  std::string span;    // the expression's text as written (for the column name)
};

enum class CompoundOp : uint8_t { kNone, kUnion, kUnionAll, kIntersect, kExcept };

struct CommonTableExpr {
  std::string name;
  std::vector<std::string> columns;
  std::unique_ptr<Select> select;
  int materialized = 0;  // 0 default, 1 MATERIALIZED, 2 NOT MATERIALIZED
};

struct WithClause {
  bool recursive = false;
  std::vector<CommonTableExpr> ctes;
};

// A SELECT or VALUES core; compounds chain through `prior` (the left operand), so
// "A UNION B EXCEPT C" is C{op=kExcept, prior=B{op=kUnion, prior=A}}. ORDER BY and LIMIT
// of a compound live on the last (rightmost) core.
struct Select {
  std::unique_ptr<WithClause> with;  // only on the outermost core of a statement/subquery
  bool distinct = false;
  std::vector<ResultColumn> columns;
  std::vector<SrcItem> from;
  ExprPtr where;
  ExprList groupBy;
  ExprPtr having;
  std::vector<OrderTerm> orderBy;
  ExprPtr limit;
  ExprPtr offset;
  bool isValues = false;            // VALUES (...), (...): valuesRows holds the rows
  std::vector<ExprList> valuesRows;
  CompoundOp op = CompoundOp::kNone;  // how this core combines with `prior`
  std::unique_ptr<Select> prior;
  int pos = -1;
};

// Column definition of CREATE TABLE.
struct ColumnDef {
  std::string name;
  std::string type;             // declared type as written (normalised blanks), may be empty
  ExprPtr defaultValue;         // DEFAULT expr (literal, signed number, or (expr))
  std::string defaultText;      // the DEFAULT expression as written
  std::string collation;        // COLLATE name
  bool notNull = false;
  ConflictAction notNullConflict = ConflictAction::kDefault;
  bool primaryKey = false;
  bool pkDesc = false;
  bool autoincrement = false;
  ConflictAction pkConflict = ConflictAction::kDefault;
  bool unique = false;
  ConflictAction uniqueConflict = ConflictAction::kDefault;
  std::vector<ExprPtr> checks;  // CHECK (expr) on the column
  std::vector<std::string> checkNames;  // CONSTRAINT name of each check, empty if unnamed
  std::string fkTable;          // REFERENCES table (kept, not enforced)
  bool hidden = false;          // virtual-table hidden column
};

struct IndexedColumn {
  std::string name;  // column name; empty when the term is an expression (see expr)
  ExprPtr expr;      // set when the term is not a plain column name
  std::string collation;
  bool desc = false;
};

struct TableConstraint {
  enum Kind : uint8_t { kPrimaryKey, kUnique, kCheck, kForeignKey } kind = kCheck;
  std::string name;                    // CONSTRAINT name
  std::vector<IndexedColumn> columns;  // PRIMARY KEY / UNIQUE columns; FOREIGN KEY columns
  ExprPtr check;
  ConflictAction conflict = ConflictAction::kDefault;
  bool autoincrement = false;
  std::string fkTable;
};

struct Upsert;  // reserved for ON CONFLICT DO ...

enum class StmtKind : uint8_t {
  kSelect, kInsert, kUpdate, kDelete,
  kCreateTable, kCreateIndex, kCreateView, kCreateTrigger, kCreateVirtualTable,
  kDropTable, kDropIndex, kDropView, kDropTrigger,
  kBegin, kCommit, kRollback, kSavepoint, kRelease,
  kPragma, kAttach, kDetach, kAnalyze, kVacuum, kReindex, kAlterTable,
};

enum class TransType : uint8_t { kDeferred, kImmediate, kExclusive };

// One statement. Only the members of its kind are set.
struct Stmt {
  StmtKind kind = StmtKind::kSelect;
  int explain = 0;          // 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
  std::string sql;          // the statement's text (without EXPLAIN prefix, without ';')
  std::string fullSql;      // the statement's whole text as given (with EXPLAIN prefix)
  int namePos = -1;         // CREATE statements: byte offset in `sql` of the object's name
                            // (of its schema qualifier when there is one)

  // Names: the object (table, index, view, trigger, savepoint, pragma, attached db).
  std::string db;           // schema qualifier
  std::string name;
  bool ifNotExists = false;
  bool ifExists = false;
  bool temp = false;

  // SELECT; CREATE VIEW / TABLE AS; INSERT ... SELECT.
  std::unique_ptr<Select> select;

  // INSERT / UPDATE / DELETE.
  std::unique_ptr<WithClause> with;
  ConflictAction onConflict = ConflictAction::kDefault;  // INSERT OR x, REPLACE INTO, UPDATE OR x
  std::string alias;                         // table alias (UPDATE/DELETE/INSERT ... AS)
  std::vector<std::string> columns;          // INSERT column list; CREATE VIEW column list
  bool defaultValues = false;                // INSERT ... DEFAULT VALUES
  std::vector<std::pair<std::vector<std::string>, ExprPtr>> sets;  // UPDATE SET cols = expr
  ExprPtr where;                             // UPDATE / DELETE WHERE; CREATE INDEX WHERE
  std::vector<OrderTerm> orderBy;            // UPDATE/DELETE ... ORDER BY (optional)
  ExprPtr limit, offset;

  // CREATE TABLE.
  std::vector<ColumnDef> columnDefs;
  std::vector<TableConstraint> constraints;
  bool withoutRowid = false;
  bool strict = false;

  // CREATE INDEX.
  bool unique = false;
  std::string table;                         // the indexed table; trigger's table
  std::vector<IndexedColumn> indexColumns;

  // CREATE TRIGGER.
  std::string triggerTime;                   // "BEFORE", "AFTER", "INSTEAD OF"
  std::string triggerEvent;                  // "INSERT", "UPDATE", "DELETE"
  std::vector<std::string> triggerColumns;   // UPDATE OF a, b
  ExprPtr when;
  std::vector<std::unique_ptr<Stmt>> body;

  // CREATE VIRTUAL TABLE: module name and argument texts.
  std::string module;
  std::vector<std::string> moduleArgs;

  // BEGIN / SAVEPOINT / RELEASE / ROLLBACK [TO name].
  TransType transType = TransType::kDeferred;
  std::string savepoint;                     // ROLLBACK TO name; SAVEPOINT/RELEASE name

  // PRAGMA [db.]name [= value | (value)].
  ExprPtr pragmaValue;                       // null when no value
  std::string pragmaValueText;               // the value as written (identifiers, ON, -5)

  // ATTACH expr AS expr; DETACH name.
  ExprPtr attachFile;
  ExprPtr attachName;

  // ALTER TABLE t RENAME TO n / ADD COLUMN def / RENAME COLUMN a TO b / DROP COLUMN a.
  enum AlterKind : uint8_t { kRenameTable, kAddColumn, kRenameColumn, kDropColumn } alter =
      kRenameTable;
  std::string newName;
  std::string oldColumn;

  int nVar = 0;             // number of parameter slots ("?" numbering; the largest ?N)
  std::vector<std::string> varNames;  // index i-1 -> the name of parameter i ("" for ?)
};

}  // namespace ostrel
