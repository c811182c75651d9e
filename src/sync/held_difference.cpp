// The merge's result written as the difference to the held rows: a plan
// per table (what goes, what is reborn, updated or added, or the whole
// table again), then one batch per table.
#include "core/freed_memory.h"
#include "core/thread.h"
#include "sync/held_catalogue_parts.h"
#include "sync/sqlite_statements.h"

#include <algorithm>
#include <exception>

namespace hs {

namespace held {
namespace {

using sqlite::bind;
using sqlite::exec;
using sqlite::prepare;
using sqlite::step;

constexpr std::string_view INSERT_BARCODES = "INSERT INTO BARCODES (id, barcode, manualMade, title, additional) VALUES (?,?,?,?,?);";
constexpr std::string_view INSERT_ITEMS = "INSERT INTO ITEMS (id, extId, title, additional) VALUES (?,?,?,?);";
constexpr std::string_view INSERT_PACKAGES = "INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (?,?,?,?);";
constexpr std::string_view UPDATE_ITEMS = "UPDATE ITEMS SET title=?, additional=? WHERE id=?;";
constexpr std::string_view UPDATE_BARCODES = "UPDATE BARCODES SET title=?, additional=? WHERE id=?;";

// Relative costs of SQLite's work per row, measured on the device's
// schema: changing a row in place touches its indexes twice.
constexpr double DELETE_COST = 0.9, REBIRTH_COST = 1.7, UPDATE_COST = 1.2, INSERT_COST = 1.0;
constexpr double REWRITE_SETUP_COST = 1000;

// One table's part of the difference, over new rows of type Row.
template <class Row>
struct TablePlan {
  const Table* table = nullptr;
  std::string_view insert_sql;  // the full writes' INSERT
  std::string_view update_sql;  // their UPDATE of title and additional
  std::vector<char> gone;       // held rows the cleaned and updated copy has not
  std::vector<const ItemUpdate*> update_of;  // per held row; empty when there is none
  std::vector<const Row*> new_at;            // per held row: the new row taking its id
  std::vector<std::size_t> deletes;
  std::vector<std::size_t> rebirths;  // held rows, each written from the new row taking its id (new_at)
  std::vector<std::size_t> updates;   // held rows whose title or additional change
  std::vector<const Row*> inserts;  // new rows of ids not held, by id
  std::vector<char> rewritten;  // per held row: written from the new row
  std::size_t final_rows = 0;
  bool whole = false;

  bool empty() const { return deletes.empty() && rebirths.empty() && updates.empty() && inserts.empty(); }
};

// Each new row's id and the held row under it, found in parts on
// threads (reading the rows is most of it); then placed in order. False
// when a new row takes an id twice or the id of a row the cleaned copy
// keeps.
template <class Row>
bool place_new_rows(const Table& t, const std::vector<const Row*>& new_rows, TablePlan<Row>& plan) {
  constexpr std::int64_t NOT_HELD = -1;
  std::vector<std::int64_t> at(new_rows.size());
  const std::size_t id_parts = std::max<std::size_t>(1, std::min(parallel_parts_max(), new_rows.size() / 16384));
  run_in_parts(id_parts, [&](std::size_t part) {
    const std::size_t end = new_rows.size() * (part + 1) / id_parts;
    for (std::size_t k = new_rows.size() * part / id_parts; k < end; ++k) {
      auto held = t.row_of(new_rows[k]->id);
      at[k] = held ? static_cast<std::int64_t>(*held) : NOT_HELD;
    }
  });
  std::vector<std::pair<std::int64_t, const Row*>> added;
  for (std::size_t k = 0; k < new_rows.size(); ++k) {
    if (at[k] == NOT_HELD) {
      added.emplace_back(new_rows[k]->id, new_rows[k]);
      continue;
    }
    const auto held = static_cast<std::size_t>(at[k]);
    if (!plan.gone[held] || plan.new_at[held]) return false;
    plan.new_at[held] = new_rows[k];
  }
  std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t k = 0; k < added.size(); ++k) {
    if (k > 0 && added[k].first == added[k - 1].first) return false;
    plan.inserts.push_back(added[k].second);
  }
  return true;
}

// Every held row against what the final content holds under its id:
// kept (and perhaps updated), deleted, or reborn from a new row.
template <class Row>
void compare_held_rows(const Table& t, TablePlan<Row>& plan) {
  // Comparing every held row is the bulk of the work: in parts, on threads.
  struct Found {
    std::vector<std::size_t> deletes, updates;
    std::vector<std::size_t> rebirths;
    std::size_t final_rows = 0;
  };
  const std::size_t parts = std::max<std::size_t>(1, std::min(parallel_parts_max(), t.rows() / 4096));
  std::vector<Found> found(parts);
  const std::size_t title = t.position("title"), additional = t.position("additional");
  auto compare = [&](std::size_t part, Found& f) {
    std::vector<Held> cells(t.held_width());
    const std::size_t end = t.rows() * (part + 1) / parts;
    for (std::size_t r = t.rows() * part / parts; r < end; ++r) {
      if (!plan.gone[r]) {
        ++f.final_rows;
        const ItemUpdate* u = plan.update_of.empty() ? nullptr : plan.update_of[r];
        if (u && !(holds(u->title, t.cell(r, title), t.columns[title].affinity) &&
                   holds(u->additional, t.cell(r, additional), t.columns[additional].affinity)))
          f.updates.push_back(r);
        continue;
      }
      const Row* taking = plan.new_at[r];
      if (!taking) {
        f.deletes.push_back(r);
        continue;
      }
      ++f.final_rows;
      const Row& row = *taking;
      bool same = t.pristine[r] != 0;
      if (same) t.cells(r, cells.data());
      for (std::size_t k = 1; same && k < t.written.size(); ++k)
        same = holds(row[k], cells[t.slots[t.written[k]]], t.columns[t.written[k]].affinity);
      if (!same) {
        f.rebirths.push_back(r);
        plan.rewritten[r] = 1;
      }
    }
  };
  std::vector<std::exception_ptr> failed(parts);
  run_in_parts(parts, [&](std::size_t part) {
    try {
      compare(part, found[part]);
    } catch (...) {
      failed[part] = std::current_exception();
    }
  });
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
  for (Found& f : found) {
    plan.deletes.insert(plan.deletes.end(), f.deletes.begin(), f.deletes.end());
    plan.updates.insert(plan.updates.end(), f.updates.begin(), f.updates.end());
    plan.rebirths.insert(plan.rebirths.end(), f.rebirths.begin(), f.rebirths.end());
    plan.final_rows += f.final_rows;
  }
}

// The final content of one table against its held rows. False when a new
// row is not a row of its own (an id twice, or the id of a row the cleaned
// copy keeps): the full writes then meet the same rows and fail as they
// fail.
template <class Row>
bool plan_table(const Table& t, std::vector<char> gone, const std::vector<const Row*>& new_rows,
                const std::vector<std::pair<std::int64_t, const ItemUpdate*>>& updates, TablePlan<Row>& plan) {
  plan.table = &t;
  plan.gone = std::move(gone);
  if (!updates.empty()) plan.update_of.assign(t.rows(), nullptr);
  plan.rewritten.assign(t.rows(), 0);
  for (const auto& [id, update] : updates) {
    auto row = t.row_of(id);
    if (row && !plan.gone[*row]) plan.update_of[*row] = update;
  }
  plan.new_at.assign(t.rows(), nullptr);
  if (Row::WIDTH != t.written.size()) return false;
  if (!place_new_rows(t, new_rows, plan)) return false;
  compare_held_rows(t, plan);
  plan.final_rows += plan.inserts.size();
  const double by_rows = DELETE_COST * static_cast<double>(plan.deletes.size()) +
                         REBIRTH_COST * static_cast<double>(plan.rebirths.size()) +
                         UPDATE_COST * static_cast<double>(plan.updates.size()) +
                         INSERT_COST * static_cast<double>(plan.inserts.size());
  const double whole = INSERT_COST * static_cast<double>(plan.final_rows) + REWRITE_SETUP_COST;
  plan.whole = !plan.empty() && (t.write_whole || whole < by_rows);
  return true;
}

void bind(sqlite3* conn, sqlite3_stmt* stmt, int i, const Held& value) {
  if (bind_held(stmt, i, value) != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(conn));
}

template <class Row>
void bind_row(sqlite3* conn, sqlite3_stmt* stmt, const Row& row) {
  for (std::size_t k = 0; k < Row::WIDTH; ++k) bind(conn, stmt, static_cast<int>(k + 1), row[k]);
}

std::string insert_all_sql(const Table& t) {
  std::string names, marks;
  for (const Column& c : t.columns) {
    names += (names.empty() ? "" : ", ") + sql_name(c.name);
    marks += marks.empty() ? "?" : ",?";
  }
  return "INSERT INTO " + sql_name(t.name) + " (" + names + ") VALUES (" + marks + ");";
}

// A row the full writes would delete and insert again, changed in place:
// its written columns take the new values and every other column what a
// fresh row gets.
std::string rebirth_sql(const Table& t) {
  std::string sets;
  for (std::size_t k = 1; k < t.written.size(); ++k)
    sets += (sets.empty() ? "" : ", ") + sql_name(t.columns[t.written[k]].name) + "=?" + std::to_string(k);
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    if (!t.is_written[i]) sets += ", " + sql_name(t.columns[i].name) + "=" + t.columns[i].default_sql;
  return "UPDATE " + sql_name(t.name) + " SET " + sets + " WHERE rowid=?" + std::to_string(t.written.size()) + ";";
}

// The table emptied and written again in id order: the held rows it keeps
// (with their updates) and the new rows, each at its place. The held rows
// go as the writing passes them, an arena at a time: the batch's journal,
// held in memory, grows meanwhile by as much as the table.
template <class Row>
void rewrite_table(sqlite3* conn, Table& t, const TablePlan<Row>& plan, sqlite3_stmt* insert) {
  for (const auto& [name, sql] : t.plain_indexes) exec(conn, ("DROP INDEX " + sql_name(name) + ";").c_str());
  exec(conn, ("DELETE FROM " + sql_name(t.name) + ";").c_str());
  Stmt insert_held = prepare(conn, insert_all_sql(t));
  const std::size_t title = t.position("title"), additional = t.position("additional");
  std::vector<Held> cells(t.held_width());
  const std::vector<const Row*>& added = plan.inserts;
  auto next_added = added.begin();
  auto insert_new = [&](const Row& row) {
    bind_row(conn, insert, row);
    step(conn, insert);
  };
  std::size_t arena = 0;
  auto passed = [&](std::size_t r) {
    while (arena < t.arena_ends.size() && t.arena_ends[arena] <= r + 1) {
      t.arenas[arena++] = Arena();
      give_back_freed_memory();
    }
  };
  for (std::size_t r = 0; r < t.rows(); passed(r++)) {
    while (next_added != added.end() && (*next_added)->id < t.ids[r]) insert_new(**next_added++);
    if (plan.gone[r]) {
      if (!plan.new_at[r]) continue;
      if (plan.rewritten[r]) {
        insert_new(*plan.new_at[r]);
        continue;
      }
    }
    const ItemUpdate* u = plan.update_of.empty() ? nullptr : plan.update_of[r];
    t.cells(r, cells.data());
    for (std::size_t c = 0; c < t.width(); ++c) {
      int at = static_cast<int>(c + 1);
      if (c == t.id_column) sqlite3_bind_int64(insert_held.get(), at, t.ids[r]);
      else if (u && c == title) bind(conn, insert_held.get(), at, u->title);
      else if (u && c == additional) bind(conn, insert_held.get(), at, u->additional);
      else bind(conn, insert_held.get(), at, cells[t.slots[c]]);
    }
    step(conn, insert_held.get());
  }
  while (next_added != added.end()) insert_new(**next_added++);
  for (const auto& [name, sql] : t.plain_indexes) exec(conn, sql.c_str());
}

// The difference row by row: deletes, rebirths, updates, then inserts.
template <class Row>
void change_rows(sqlite3* conn, const TablePlan<Row>& plan, sqlite3_stmt* insert) {
  const Table& t = *plan.table;
  Stmt remove = prepare(conn, "DELETE FROM " + sql_name(t.name) + " WHERE rowid=?;");
  for (std::size_t r : plan.deletes) {
    sqlite3_bind_int64(remove.get(), 1, t.ids[r]);
    step(conn, remove.get());
  }
  if (!plan.rebirths.empty()) {
    Stmt rebirth = prepare(conn, rebirth_sql(t));
    for (std::size_t r : plan.rebirths) {
      const Row& row = *plan.new_at[r];
      for (std::size_t k = 1; k < Row::WIDTH; ++k) bind(conn, rebirth.get(), static_cast<int>(k), row[k]);
      sqlite3_bind_int64(rebirth.get(), static_cast<int>(Row::WIDTH), t.ids[r]);
      step(conn, rebirth.get());
    }
  }
  if (!plan.updates.empty()) {
    Stmt update = prepare(conn, plan.update_sql);
    for (std::size_t r : plan.updates) {
      const ItemUpdate* u = plan.update_of[r];
      bind(conn, update.get(), 1, u->title);
      bind(conn, update.get(), 2, u->additional);
      sqlite3_bind_int64(update.get(), 3, t.ids[r]);
      step(conn, update.get());
    }
  }
  for (const Row* row : plan.inserts) {
    bind_row(conn, insert, *row);
    step(conn, insert);
  }
}

// One batch: the table's whole difference in one transaction.
template <class Row>
void write_plan(sqlite3* conn, Table& t, const TablePlan<Row>& plan, TableWrites& out) {
  if (plan.empty()) return;
  exec(conn, "BEGIN");
  try {
    Stmt insert = prepare(conn, plan.insert_sql);
    if (plan.whole) rewrite_table(conn, t, plan, insert.get());
    else change_rows(conn, plan, insert.get());
    exec(conn, "COMMIT");
  } catch (...) {
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  out.deleted = plan.deletes.size();
  out.updated = plan.rebirths.size() + plan.updates.size();
  out.inserted = plan.inserts.size();
  out.rewritten = plan.whole;
  out.rows = plan.whole ? plan.final_rows : out.deleted + out.updated + out.inserted;
}

// The held values of a table whose plan is written row by row (deletes by
// id, rebirths and inserts from new rows, updates from the merge's): only
// a table written whole reads them again.
template <class Row>
void release_values_unless_whole(Table& t, const TablePlan<Row>& plan) {
  if (plan.whole) return;
  std::vector<Arena>().swap(t.arenas);
  std::vector<const char*>().swap(t.row_at);
  std::vector<char>().swap(t.pristine);
}

template <class Row>
std::vector<const Row*> rows_of(const std::vector<Row>& rows) {
  std::vector<const Row*> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(&row);
  return out;
}

// A stored package's new components replace every package row of its
// barcode, as update_packages does after the clean-up: those rows join
// `gone` and the components become new rows. False when a component has
// no ids of its own.
bool replace_packages(const Table& p, const OrderedMap<std::int64_t, json>& packages_update, std::vector<char>& gone,
                      std::vector<PackageRow>& components) {
  if (packages_update.empty()) return true;
  const std::size_t owner = p.position("barcodeId");
  for (std::size_t r = 0; r < p.rows(); ++r) {
    const Held& id = p.cell(r, owner);
    if (id.type == SQLITE_INTEGER && packages_update.contains(id.integer())) gone[r] = 1;
  }
  for (const auto& [barcode_id, list] : packages_update) {
    for (const auto& c : list) {
      // A component without ids of its own is left to the full writes,
      // which give it what the database gives.
      const json* id = member(c, "id");
      const json* item_id = member(c, "itemId");
      std::optional<std::int64_t> own = id ? json_id(*id) : std::nullopt;
      std::optional<std::int64_t> item = item_id ? json_id(*item_id) : std::nullopt;
      if (!own || !item) return false;
      components.push_back({*own, barcode_id, *item, component_quantity(c)});
    }
  }
  return true;
}

}  // namespace
}  // namespace held

bool HeldCatalogue::write_difference(sqlite3* conn, const OrderedMap<std::int64_t, ItemUpdate>& items_update,
                                     const OrderedMap<std::int64_t, json>& packages_update,
                                     const CatalogueRows& rows, CatalogueWrites& writes) {
  using namespace held;
  std::vector<std::pair<std::int64_t, const ItemUpdate*>> barcode_updates, item_updates;
  for (const auto& [id, update] : items_update) (update.package ? barcode_updates : item_updates).emplace_back(id, &update);

  const Table& p = *packages_;
  std::vector<char> packages_gone = p.removed;
  std::vector<PackageRow> components;
  if (!replace_packages(p, packages_update, packages_gone, components)) return false;
  std::vector<const PackageRow*> new_packages = rows_of(components);
  for (const PackageRow* row : rows_of(rows.packages)) new_packages.push_back(row);

  TablePlan<BarcodeRow> barcode_plan;
  TablePlan<ItemRow> item_plan;
  TablePlan<PackageRow> package_plan;
  barcode_plan.insert_sql = INSERT_BARCODES;
  barcode_plan.update_sql = UPDATE_BARCODES;
  item_plan.insert_sql = INSERT_ITEMS;
  item_plan.update_sql = UPDATE_ITEMS;
  package_plan.insert_sql = INSERT_PACKAGES;
  if (!plan_table(*barcodes_, barcodes_->removed, rows_of(rows.barcodes), barcode_updates, barcode_plan) ||
      !plan_table(*items_, items_->removed, rows_of(rows.items), item_updates, item_plan) ||
      !plan_table(p, std::move(packages_gone), new_packages, {}, package_plan))
    return false;
  // Nothing to write, so no batch's journal to make room for: the rows go
  // with the catalogue, without the work of giving them back now.
  if (barcode_plan.empty() && item_plan.empty() && package_plan.empty()) return true;
  // A table changed row by row needs only its ids from here on: its values
  // go before any batch, which writes from the new rows alone.
  release_values_unless_whole(*barcodes_, barcode_plan);
  release_values_unless_whole(*items_, item_plan);
  release_values_unless_whole(*packages_, package_plan);
  give_back_freed_memory();
  // Each table's rows go once written, given back at once: the next
  // batch's journal, held in memory, would otherwise grow beside them.
  write_plan(conn, *barcodes_, barcode_plan, writes.barcodes);
  barcode_plan = {};
  barcodes_.reset();
  give_back_freed_memory();
  write_plan(conn, *items_, item_plan, writes.items);
  item_plan = {};
  items_.reset();
  give_back_freed_memory();
  write_plan(conn, *packages_, package_plan, writes.packages);
  package_plan = {};
  packages_.reset();
  return true;
}

}  // namespace hs
