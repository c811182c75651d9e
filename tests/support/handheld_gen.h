// Generated handheld databases and accounting exchange files for tests and
// benchmarks, at any scale: a device database built from the fixture schema
// (handheld_schema.sql) with goods, serials, packages, cells, users, closed
// and open documents at a chosen precision, and the goods, users, cells and
// orders-in files of the "json" exchange with a chosen overlap with that
// database. The same options and seed give the same bytes on every run.
// Pure functions of their options; any thread.
//
// What a database holds, by position (item k, serial s, package p, ...):
// - item k: an ITEMS row (a Cyrillic name, `additional` with "unit" and
//   "brand") and its own BARCODES row, both of id k + 1, code =
//   `item_code(k)`, a 14-digit GTIN; a PACKAGES row of the item, quantity 1.
//   The sizes are those of a device's catalogue: 200,000 goods make a
//   database of about 44 MiB, 450,000 goods about 102 MB.
// - serial s: a BARCODES row (untitled) whose code is a plain serial number
//   ("SN" and digits) or, for `gs1_percent` of them, a GS1 element string
//   "01" + the item's GTIN + "21" + serial, a group separator (code 29),
//   "93" + a check group; one PACKAGES row to its item, quantity 1.
// - package p: a titled BARCODES row (the title is sometimes empty text)
//   with JSON text in `additional`, and 1 to `max_components` PACKAGES rows
//   to distinct items, 1 to 12 units each (one component of 1 unit occurs,
//   which the server's serials map takes for a serial).
// - cells ("A-01-01" ...) with or without `additional`, users (code "99"
//   and six digits, a Cyrillic name), closed documents then open ones, each
//   of `lines` DOCDETAIL rows on item, serial and package barcodes, with a
//   cell, a user and a counted quantity times 10^precision (some fractional
//   units, some null or 0 in closed documents; open ones mostly uncounted),
//   and EVENTLOG rows the server must leave alone.
// Codes depend on the position only, never on the seed, so files and
// databases made with different seeds still share codes; titles, document
// contents and choices depend on the seed. Text stored in `additional`
// columns is in the server's own JSON text form, so an incoming record equal
// to a stored one compares equal.
//
// The exchange files (goods.json, users.json, cells.json, orders_in.json,
// UTF-8 without a byte-order mark):
// - goods: `in_goods` plain records, then `in_packages` package records
//   (`additional._package_list`) placed by `package_order`. The first
//   `overlap` plain records carry codes the database holds: first those the
//   open documents reach (which survive the clean-up), then the rest in
//   database order; `changed_percent` of them differ in title or additional
//   (what the update of goods acts on). Likewise the first `packages_overlap`
//   package records are database packages, with the database's components
//   unless changed.
// - users and cells: the first `users_overlap` / `cells_overlap` records are
//   the database's (users: same code, title changed for `changed_percent`),
//   the rest new.
// - orders in: `in_orders` documents of `in_lines` lines; the first
//   `orders_overlap` are the database's open documents again (same type and
//   title). Lines plan goods codes, serials (`sn_percent`, GS1 or plain; a
//   third of the GS1 ones without a barcode), codes no goods record
//   describes (`unknown_percent`), cells known, new or absent, quantities
//   whole, fractional or as text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace hs::test {

enum class PackageOrder {
  before,  // every package record ahead of the plain goods
  after,   // every package record after them
  mixed,   // spread among them, so some components come later, some earlier
};

struct GenOptions {
  std::uint64_t seed = 1;
  // The database.
  int goods = 100;
  int serials = 0;
  int gs1_percent = 50;  // of the serials
  int packages = 0;
  int max_components = 3;
  int cells = 20;
  int users = 5;
  int closed_docs = 0;
  int open_docs = 0;
  int lines = 10;  // per document
  int precision = 0;
  // The exchange files. A negative overlap takes its default.
  int in_goods = 0;
  int in_packages = -1;       // default: as many as `packages`
  int overlap = -1;           // default: half of in_goods, at most goods
  int packages_overlap = -1;  // default: half of in_packages, at most packages
  int changed_percent = 10;   // of the overlapping goods, packages and users
  PackageOrder package_order = PackageOrder::mixed;
  int in_users = 0;
  int users_overlap = -1;  // default: all of the database's users that fit
  int in_cells = 0;
  int cells_overlap = -1;  // default: all of the database's cells that fit
  int in_orders = 0;
  int in_lines = 10;
  int orders_overlap = 0;
  int sn_percent = 10;      // of the order lines
  int unknown_percent = 5;  // of the order lines
};

// The code of item k (14 digits, a valid GS1 check digit) and of package p
// (14 digits beginning with 1).
std::string item_code(std::int64_t k);
std::string package_code(std::int64_t p);

// The fixture schema's text.
std::string handheld_schema();

// Writes the database, replacing any file at `path`. Throws on failure.
void write_handheld_db(const GenOptions& options, const std::filesystem::path& path);

// The records of the four exchange files.
struct ExchangeData {
  nlohmann::ordered_json goods, users, cells, orders;
};
ExchangeData make_exchange_data(const GenOptions& options);
// Writes goods.json, users.json, cells.json and orders_in.json into `dir`
// (created when missing).
void write_exchange_files(const GenOptions& options, const std::filesystem::path& dir);

// The command line of the hs_gen program (flags in gen_usage()):
// --out FILE makes a database, --exchange-dir DIR the exchange files.
struct GenCommand {
  GenOptions options;
  std::filesystem::path out, exchange_dir;
  bool quiet = false;
  bool help = false;
};
// Throws std::invalid_argument for an unknown flag or a bad value.
GenCommand parse_gen_args(const std::vector<std::string>& args);
// Splits a command-line text as a shell would for plain words and
// single-quoted ones ("--out '/tmp/a b.db' --goods 20").
std::vector<std::string> split_args(const std::string& text);
std::string gen_usage();
// Makes what the command names; returns a one-line summary of it.
std::string run_gen(const GenCommand& command);

}  // namespace hs::test
