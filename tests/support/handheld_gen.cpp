#include "support/handheld_gen.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace hs::test {

extern const char* const HANDHELD_SCHEMA_TEXT;  // handheld_schema.cpp, made from the .sql file

namespace {

using ojson = nlohmann::ordered_json;
using u64 = std::uint64_t;
using i64 = std::int64_t;

// Each kind of thing draws from a stream of its own, keyed by its position,
// so adding documents never changes the goods and any one item can be made
// without making the ones before it.
enum Stream : u64 {
  ITEM = 1, SERIAL, PACKAGE, CELL, DOC, LINE, IN_GOOD, IN_PACKAGE, IN_USER, IN_ORDER, IN_LINE, PLACE,
};

u64 mix(u64 x) {  // splitmix64's finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

class Rng {
 public:
  Rng(u64 seed, Stream stream, u64 index) : state_(mix(mix(seed * 0x100000001b3ULL + stream) ^ mix(index))) {}
  u64 next() { return mix(state_ += 0x632be59bd9b4e019ULL); }
  int below(i64 n) { return n <= 0 ? 0 : static_cast<int>(next() % static_cast<u64>(n)); }
  bool percent(int p) { return below(100) < p; }
  template <class T, std::size_t N>
  const T& pick(const T (&list)[N]) { return list[below(N)]; }

 private:
  u64 state_;
};

std::string digits(u64 value, int width) {
  std::string text = std::to_string(value);
  return text.size() < static_cast<std::size_t>(width) ? std::string(width - text.size(), '0') + text : text;
}

// The GS1 check digit of 13 digits (weights 3 and 1 from the right).
char check_digit(const std::string& body) {
  int sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) sum += (body[body.size() - 1 - i] - '0') * (i % 2 == 0 ? 3 : 1);
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// A bijection on 0 .. 10^10-1 (the factor is prime to 10), so codes look
// scattered yet never repeat.
u64 scatter(i64 k, u64 factor, u64 offset) { return (static_cast<u64>(k) * factor + offset) % 10000000000ULL; }

std::string gtin(const char* prefix, i64 k, u64 factor, u64 offset) {
  std::string body = prefix + digits(scatter(k, factor, offset), 10);
  return body + check_digit(body);
}

std::string unknown_code(i64 u) { return gtin("200", u, 5767169, 161803); }

constexpr char SERIAL_ALPHABET[] = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The serial part of a GS1 string: the scattered position in base 58 (so
// no two repeat), then random characters.
std::string serial_chars(i64 s, Rng& r) {
  u64 v = scatter(s, 9437189, 577215);
  std::string out;
  for (int i = 0; i < 6; ++i, v /= 58) out += SERIAL_ALPHABET[v % 58];
  for (int i = 0; i < 7; ++i) out += SERIAL_ALPHABET[r.below(58)];
  return out;
}

std::string serial_code(i64 s, const std::string& item, bool gs1, Rng& r) {
  if (!gs1) return "SN" + digits(scatter(s, 9437189, 577215), 10);
  std::string check;
  for (int i = 0; i < 4; ++i) check += SERIAL_ALPHABET[r.below(58)];
  return "01" + item + "21" + serial_chars(s, r) + '\x1d' + "93" + check;
}

constexpr const char* NOUNS[] = {
    "Молоко", "Кефир", "Сыр", "Масло", "Хлеб", "Батон", "Чай", "Кофе", "Сахар", "Соль",
    "Мука", "Рис", "Гречка", "Макароны", "Печенье", "Конфеты", "Шоколад", "Сок", "Вода", "Йогурт",
    "Творог", "Сметана", "Колбаса", "Сосиски", "Пельмени", "Яблоки", "Груши", "Бананы", "Апельсины", "Картофель",
    "Морковь", "Лук", "Капуста", "Огурцы", "Томаты", "Перец", "Мыло", "Шампунь", "Порошок", "Салфетки"};
constexpr const char* BRANDS[] = {"Зорька", "Нивушка", "Рассвет", "Снежок", "Колосок", "Ромашка",
                                  "Берёзка", "Волжанка", "Златница", "Северянка", "Лучистое", "Радуга"};
constexpr const char* SIZES[] = {"1 л", "0,5 л", "500 г", "1 кг", "250 г", "10 шт", "2 кг", "0,9 л", "400 г", "1,5 л"};
constexpr const char* UNITS[] = {"шт", "кг", "л", "упак"};
constexpr const char* SURNAMES[] = {"Иванов", "Петров", "Сидоров", "Кузнецов", "Смирнов", "Попов", "Волков", "Соколов",
                                    "Лебедев", "Козлов", "Новиков", "Морозов", "Павлов", "Семёнов", "Голубев",
                                    "Виноградов", "Богданов", "Воробьёв", "Фёдоров", "Михайлов", "Беляев", "Тарасов",
                                    "Белов", "Комаров", "Орлов", "Киселёв", "Макаров", "Андреев", "Ковалёв", "Ильин"};
constexpr const char* INITIALS[] = {"А", "Б", "В", "Г", "Д", "Е", "Ж", "З", "И", "К", "Л", "М", "Н", "О", "П",
                                    "Р", "С", "Т", "У", "Ф", "Х", "Ц", "Ч", "Ш", "Э", "Ю", "Я", "Ё", "Щ"};
constexpr const char* DOC_TYPES[] = {"podbor", "podbor", "podbor", "podbor", "podbor", "podbor", "podbor", "priemka",
                                     "priemka", "inventory"};
constexpr const char* PACKAGE_KINDS[] = {"коробка", "блок", "упаковка", "паллета"};

std::string item_title(u64 seed, i64 k) {
  Rng r(seed, ITEM, k);
  std::string noun = r.pick(NOUNS);
  return noun + " " + r.pick(SIZES);
}

ojson item_additional(u64 seed, i64 k) {
  Rng r(seed, ITEM, k);
  r.next(), r.next();  // the title's draws
  std::string unit = r.pick(UNITS);
  return ojson{{"unit", unit}, {"brand", r.pick(BRANDS)}};
}

std::string user_code(i64 u) { return "99" + digits(u + 1, 6); }

// Distinct for every position: surname and two initials, then a number.
std::string user_title(i64 u) {
  constexpr i64 S = std::size(SURNAMES), I = std::size(INITIALS);
  std::string title = std::string(SURNAMES[u % S]) + " " + INITIALS[(u / S) % I] + "." + INITIALS[(u / S / I) % I] + ".";
  if (u >= S * I * I) title += " " + std::to_string(u / (S * I * I));
  return title;
}

std::string letters(i64 z) { return z < 26 ? std::string(1, static_cast<char>('A' + z)) : letters(z / 26 - 1) + static_cast<char>('A' + z % 26); }

std::string cell_title(i64 c) { return letters(c / 400) + "-" + digits((c / 20) % 20 + 1, 2) + "-" + digits(c % 20 + 1, 2); }

ojson cell_additional(i64 c) { return ojson{{"zone", letters(c / 400)}, {"row", (c / 20) % 20 + 1}}; }

// The server's JSON text form (", " and ": ", members in order), with
// non-ASCII characters escaped (`ascii`) as in the database, or kept as
// they are, as in the accounting side's files.
void put_text(std::string& out, const ojson& v, bool ascii) {
  if (v.is_object() || v.is_array()) {
    out += v.is_object() ? '{' : '[';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      if (v.is_object()) {
        out += ojson(it.key()).dump(-1, ' ', ascii);
        out += ": ";
      }
      put_text(out, *it, ascii);
    }
    out += v.is_object() ? '}' : ']';
  } else {
    out += v.dump(-1, ' ', ascii);
  }
}

std::string json_text(const ojson& v, bool ascii = true) {
  std::string out;
  put_text(out, v, ascii);
  return out;
}

// Options with their defaults settled and out-of-range values refused.
struct Plan {
  GenOptions o;
  i64 scale = 1;  // 10^precision
};

void require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument(what);
}

i64 settle(int given, i64 fallback, i64 most, const char* name) {
  if (given < 0) return std::min(fallback, most);
  require(given <= most, std::string(name) + " " + std::to_string(given) + " is more than there is to overlap (" +
                             std::to_string(most) + ")");
  return given;
}

Plan settle(const GenOptions& given) {
  Plan p{given};
  GenOptions& o = p.o;
  for (int v : {o.goods, o.serials, o.packages, o.cells, o.users, o.closed_docs, o.open_docs, o.lines, o.in_goods,
                o.in_users, o.in_cells, o.in_orders, o.in_lines, o.orders_overlap})
    require(v >= 0, "counts cannot be negative");
  for (int v : {o.gs1_percent, o.changed_percent, o.sn_percent, o.unknown_percent})
    require(v >= 0 && v <= 100, "percentages lie in 0..100");
  require(o.sn_percent + o.unknown_percent <= 100, "sn and unknown percentages add up to more than 100");
  require(o.precision >= 0 && o.precision <= 7, "precision lies in 0..7");
  require(o.max_components >= 1, "a package needs at least one component");
  require(o.lines < (1 << 20) && o.in_lines < (1 << 20), "at most 1048575 lines a document");
  if (o.goods == 0) o.serials = o.packages = 0;  // nothing to be a serial or a component of
  if (o.in_packages < 0) o.in_packages = o.packages;
  o.overlap = static_cast<int>(settle(o.overlap, o.in_goods / 2, std::min(o.in_goods, o.goods), "overlap"));
  o.packages_overlap = static_cast<int>(
      settle(o.packages_overlap, o.in_packages / 2, std::min(o.in_packages, o.packages), "packages overlap"));
  o.users_overlap = static_cast<int>(settle(o.users_overlap, o.users, std::min(o.in_users, o.users), "users overlap"));
  o.cells_overlap = static_cast<int>(settle(o.cells_overlap, o.cells, std::min(o.in_cells, o.cells), "cells overlap"));
  require(o.orders_overlap <= std::min(o.in_orders, o.open_docs),
          "orders overlap is more than the open documents or the orders in");
  for (int i = 0; i < o.precision; ++i) p.scale *= 10;
  return p;
}

// What the database holds, position by position; every function here is
// pure, so the exchange files can name database rows without the database.
struct Catalogue {
  const Plan& p;
  u64 seed() const { return p.o.seed; }

  i64 serial_item(i64 s) const { return Rng(seed(), SERIAL, s).below(p.o.goods); }
  bool serial_gs1(i64 s) const {
    Rng r(seed(), SERIAL, s);
    r.next();
    return r.percent(p.o.gs1_percent);
  }
  std::string serial(i64 s) const {
    Rng r(seed(), SERIAL, s);
    i64 k = r.below(p.o.goods);
    bool gs1 = r.percent(p.o.gs1_percent);
    return serial_code(s, item_code(k), gs1, r);
  }

  struct Component {
    i64 item;
    int quantity;
  };
  std::vector<Component> components(i64 pk) const {
    Rng r(seed(), PACKAGE, pk);
    int n = 1 + r.below(p.o.max_components);
    std::vector<Component> out;
    for (int i = 0; i < n; ++i) {
      i64 k = r.below(p.o.goods);
      int quantity = 1 + r.below(12);
      bool repeated = std::any_of(out.begin(), out.end(), [&](const Component& c) { return c.item == k; });
      if (!repeated) out.push_back({k, quantity});
    }
    return out;
  }
  // A package's kind names it too, unless its title is empty text.
  std::string package_kind(i64 pk) const { return Rng(seed(), PACKAGE, pk ^ 0x5a5a5a5aULL).pick(PACKAGE_KINDS); }
  std::string package_title(i64 pk) const {
    Rng r(seed(), PACKAGE, pk ^ 0xa5a5a5a5ULL);
    if (r.percent(10)) return "";
    return package_kind(pk) + " " + std::to_string(2 + r.below(23)) + " шт";
  }
  ojson package_additional(i64 pk) const { return ojson{{"kind", package_kind(pk)}}; }

  // Barcode ids: items 1..goods, then serials, then packages.
  i64 serial_barcode_id(i64 s) const { return p.o.goods + s + 1; }
  i64 package_barcode_id(i64 pk) const { return p.o.goods + p.o.serials + pk + 1; }

  i64 docs() const { return static_cast<i64>(p.o.closed_docs) + p.o.open_docs; }
  bool closed(i64 d) const { return d < p.o.closed_docs; }
  std::string doc_type(i64 d) const { return Rng(seed(), DOC, d).pick(DOC_TYPES); }
  std::string doc_title(i64 d) const { return "Д-" + std::to_string(seed()) + "-" + digits(d + 1, 5); }

  enum Kind { ITEM_LINE, SERIAL_LINE, PACKAGE_LINE };
  struct Line {
    Kind kind;
    i64 index;
    i64 barcode_id;
    std::optional<i64> cell, user, quantity, plan;
    int second;
  };
  Line line(i64 d, i64 l) const {
    Rng r(seed(), LINE, (static_cast<u64>(d) << 20) | static_cast<u64>(l));
    Line out{};
    int x = r.below(100);
    if (p.o.serials > 0 && x < 15) {
      out.kind = SERIAL_LINE;
      out.index = r.below(p.o.serials);
      out.barcode_id = serial_barcode_id(out.index);
    } else if (p.o.packages > 0 && x < 30) {
      out.kind = PACKAGE_LINE;
      out.index = r.below(p.o.packages);
      out.barcode_id = package_barcode_id(out.index);
    } else {
      out.kind = ITEM_LINE;
      out.index = r.below(p.o.goods);
      out.barcode_id = out.index + 1;
    }
    if (p.o.cells > 0 && r.percent(80)) out.cell = 1 + r.below(p.o.cells);
    if (p.o.users > 0 && r.percent(closed(d) ? 90 : 30)) out.user = 1 + r.below(p.o.users);
    i64 counted = p.scale > 1 && r.percent(20) ? 1 + r.below(20 * p.scale - 1) : (1 + r.below(20)) * p.scale;
    int y = r.below(100);
    if (closed(d) ? y >= 10 : y >= 60) out.quantity = counted;
    else if (closed(d) && y >= 6) out.quantity = 0;
    if (r.percent(50)) out.plan = (1 + r.below(20)) * p.scale;
    out.second = r.below(60);
    return out;
  }

  // Items and packages in the order the open documents first reach them,
  // then all the others in database order: the overlap of the exchange
  // files takes them from the front, so it meets rows that survive the
  // clean-up first.
  std::pair<std::vector<i64>, std::vector<i64>> reach_order() const {
    std::vector<i64> items, packages;
    std::vector<char> item_seen(p.o.goods, 0), package_seen(p.o.packages, 0);
    auto reach_item = [&](i64 k) {
      if (!item_seen[k]) item_seen[k] = 1, items.push_back(k);
    };
    if (p.o.goods > 0) {
      for (i64 d = p.o.closed_docs; d < docs(); ++d)
        for (i64 l = 0; l < p.o.lines; ++l) {
          Line line_ = line(d, l);
          if (line_.kind == ITEM_LINE) reach_item(line_.index);
          else if (line_.kind == SERIAL_LINE) reach_item(serial_item(line_.index));
          else {
            if (!package_seen[line_.index]) package_seen[line_.index] = 1, packages.push_back(line_.index);
            for (const auto& c : components(line_.index)) reach_item(c.item);
          }
        }
    }
    for (i64 k = 0; k < p.o.goods; ++k) reach_item(k);
    for (i64 pk = 0; pk < p.o.packages; ++pk)
      if (!package_seen[pk]) packages.push_back(pk);
    return {items, packages};
  }
};

// ---- the database ----

struct Db {
  sqlite3* handle = nullptr;
  ~Db() { sqlite3_close(handle); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("generator: " + text);
    }
  }
};

class Insert {
 public:
  Insert(Db& db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db.handle, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("generator: ") + sqlite3_errmsg(db.handle));
  }
  ~Insert() { sqlite3_finalize(stmt_); }
  Insert(const Insert&) = delete;
  Insert& operator=(const Insert&) = delete;

  template <class... Values>
  void row(const Values&... values) {
    int i = 0;
    (bind(++i, values), ...);
    if (sqlite3_step(stmt_) != SQLITE_DONE)
      throw std::runtime_error(std::string("generator: ") + sqlite3_errmsg(db_.handle));
    sqlite3_reset(stmt_);
  }

 private:
  void bind(int i, i64 v) { sqlite3_bind_int64(stmt_, i, v); }
  void bind(int i, int v) { sqlite3_bind_int64(stmt_, i, v); }
  void bind(int i, std::nullptr_t) { sqlite3_bind_null(stmt_, i); }
  void bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, const std::optional<i64>& v) { v ? bind(i, *v) : bind(i, nullptr); }
  void bind(int i, const std::optional<std::string>& v) { v ? bind(i, *v) : bind(i, nullptr); }

  Db& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

std::string timestamp(i64 d, i64 l, int second) {
  char text[32];
  std::snprintf(text, sizeof text, "2026-03-%02d %02d:%02d:%02d", static_cast<int>(d % 28 + 1),
                static_cast<int>(8 + (l / 60) % 12), static_cast<int>(l % 60), second);
  return text;
}

// ---- the exchange files ----

ojson goods_record(const std::string& code, const std::string& title, ojson additional) {
  return ojson{{"barcode", code}, {"title", title}, {"additional", std::move(additional)}};
}

ojson component_list(const std::vector<std::pair<std::string, int>>& parts) {
  ojson list = ojson::array();
  for (const auto& [code, quantity] : parts) list.push_back(ojson{{"barcode", code}, {"quantity", quantity}});
  return list;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("generator: cannot write " + path.string());
}

}  // namespace

std::string item_code(std::int64_t k) { return gtin("046", k, 3145739, 271828); }
std::string package_code(std::int64_t p) { return gtin("146", p, 7340033, 314159); }

std::string handheld_schema() { return HANDHELD_SCHEMA_TEXT; }

void write_handheld_db(const GenOptions& options, const std::filesystem::path& path) {
  const Plan plan = settle(options);
  const GenOptions& o = plan.o;
  const Catalogue cat{plan};
  std::filesystem::remove(path);
  Db db;
  if (sqlite3_open(path.c_str(), &db.handle) != SQLITE_OK) throw std::runtime_error("generator: cannot open " + path.string());
  db.exec(HANDHELD_SCHEMA_TEXT);
  db.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;");
  {
    Insert barcode(db, "INSERT INTO BARCODES (id, barcode, manualMade, title, additional) VALUES (?,?,?,?,?)");
    Insert item(db, "INSERT INTO ITEMS (id, extId, title, additional) VALUES (?,?,?,?)");
    Insert package(db, "INSERT INTO PACKAGES (id, barcodeId, itemId, quantity) VALUES (?,?,?,?)");
    for (i64 k = 0; k < o.goods; ++k) {
      const std::string code = item_code(k);
      item.row(k + 1, code, item_title(o.seed, k), json_text(item_additional(o.seed, k)));
      barcode.row(k + 1, code, 0, nullptr, nullptr);
      package.row(k + 1, k + 1, k + 1, 1);
    }
    i64 package_id = o.goods;
    for (i64 s = 0; s < o.serials; ++s) {
      barcode.row(cat.serial_barcode_id(s), cat.serial(s), 0, nullptr, nullptr);
      package.row(++package_id, cat.serial_barcode_id(s), cat.serial_item(s) + 1, 1);
    }
    for (i64 pk = 0; pk < o.packages; ++pk) {
      barcode.row(cat.package_barcode_id(pk), package_code(pk), 0, cat.package_title(pk),
                  json_text(cat.package_additional(pk)));
      for (const auto& c : cat.components(pk)) package.row(++package_id, cat.package_barcode_id(pk), c.item + 1, c.quantity);
    }
  }
  {
    Insert cell(db, "INSERT INTO CELLS (id, title, additional) VALUES (?,?,?)");
    for (i64 c = 0; c < o.cells; ++c) {
      // Some cells came from document lines and carry no data.
      std::optional<std::string> extra;
      if (c % 5 != 4) extra = json_text(cell_additional(c));
      cell.row(c + 1, cell_title(c), extra);
    }
    Insert user(db, "INSERT INTO USERS (id, extId, title, additional) VALUES (?,?,?,?)");
    for (i64 u = 0; u < o.users; ++u) user.row(u + 1, user_code(u), user_title(u), nullptr);
  }
  {
    Insert doc(db, "INSERT INTO DOCUMENTS (id, type, title, additional, closed, createdAt) VALUES (?,?,?,?,?,?)");
    Insert detail(db,
                  "INSERT INTO DOCDETAIL (docId, barcodeId, cellId, userId, quantity, plan, additional, createdAt)"
                  " VALUES (?,?,?,?,?,?,?,?)");
    Insert event(db, "INSERT INTO EVENTLOG (createdAt, userId, docId, event, additional) VALUES (?,?,?,?,?)");
    for (i64 d = 0; d < cat.docs(); ++d) {
      const bool closed = cat.closed(d);
      doc.row(d + 1, cat.doc_type(d), cat.doc_title(d), json_text(ojson{{"number", d + 1}}), closed ? 1 : 0,
              timestamp(d, 0, 0));
      event.row(timestamp(d, 0, 0), nullptr, d + 1, std::string("open"), nullptr);
      if (o.goods > 0)
        for (i64 l = 0; l < o.lines; ++l) {
          Catalogue::Line line = cat.line(d, l);
          detail.row(d + 1, line.barcode_id, line.cell, line.user, line.quantity, line.plan, nullptr,
                     timestamp(d, l, line.second));
        }
      if (closed)
        event.row(timestamp(d, o.lines, 0), o.users > 0 ? std::optional<i64>(1) : std::nullopt, d + 1,
                  std::string("close"), json_text(ojson{{"lines", o.lines}}));
    }
  }
  db.exec("COMMIT;");
}

ExchangeData make_exchange_data(const GenOptions& options) {
  const Plan plan = settle(options);
  const GenOptions& o = plan.o;
  const Catalogue cat{plan};
  const u64 seed = o.seed;
  ExchangeData out{ojson::array(), ojson::array(), ojson::array(), ojson::array()};
  std::vector<i64> reached_items, reached_packages;
  if (o.overlap > 0 || o.packages_overlap > 0) std::tie(reached_items, reached_packages) = cat.reach_order();

  // Plain goods: database items first (some changed), then new ones.
  std::vector<ojson> plain;
  plain.reserve(o.in_goods);
  for (i64 j = 0; j < o.in_goods; ++j) {
    i64 k = j < o.overlap ? reached_items[j] : o.goods + (j - o.overlap);
    std::string title = item_title(seed, k);
    ojson extra = item_additional(seed, k);
    Rng r(seed, IN_GOOD, j);
    if (j < o.overlap && r.percent(o.changed_percent)) {
      if (r.percent(50)) title += " (новинка)";
      else extra["unit"] = extra["unit"] == "шт" ? "упак" : "шт";
    }
    plain.push_back(goods_record(item_code(k), title, std::move(extra)));
  }
  std::vector<std::string> plain_codes;
  plain_codes.reserve(plain.size());
  for (const auto& record : plain) plain_codes.push_back(record["barcode"].get<std::string>());
  auto any_goods_code = [&](Rng& r) {
    if (!plain_codes.empty()) return plain_codes[r.below(static_cast<i64>(plain_codes.size()))];
    return o.goods > 0 ? item_code(r.below(o.goods)) : unknown_code(r.below(1000));
  };

  std::vector<ojson> packs;
  for (i64 q = 0; q < o.in_packages; ++q) {
    Rng r(seed, IN_PACKAGE, q);
    std::vector<std::pair<std::string, int>> parts;
    i64 pk;
    if (q < o.packages_overlap) {
      pk = reached_packages[q];
      for (const auto& c : cat.components(pk)) parts.emplace_back(item_code(c.item), c.quantity);
      if (r.percent(o.changed_percent)) parts.front().second += 1;
    } else {
      pk = o.packages + (q - o.packages_overlap);
      int n = 1 + r.below(o.max_components);
      for (int i = 0; i < n; ++i) {
        std::string code = any_goods_code(r);
        int quantity = 1 + r.below(12);
        bool repeated = std::any_of(parts.begin(), parts.end(), [&](const auto& c) { return c.first == code; });
        if (!repeated) parts.emplace_back(code, quantity);
      }
    }
    ojson extra = cat.package_additional(pk);
    extra["_package_list"] = component_list(parts);
    packs.push_back(goods_record(package_code(pk), cat.package_title(pk), std::move(extra)));
  }

  // Package records among the plain ones, by the chosen order.
  const i64 np = static_cast<i64>(packs.size()), ng = static_cast<i64>(plain.size());
  if (o.package_order == PackageOrder::before)
    for (auto& pack : packs) out.goods.push_back(std::move(pack));
  i64 next_pack = 0;
  for (i64 j = 0; j <= ng; ++j) {
    if (o.package_order == PackageOrder::mixed)
      while (next_pack < np && (next_pack + 1) * ng / (np + 1) <= j) out.goods.push_back(std::move(packs[next_pack++]));
    if (j < ng) out.goods.push_back(std::move(plain[j]));
  }
  if (o.package_order == PackageOrder::after)
    for (auto& pack : packs) out.goods.push_back(std::move(pack));

  for (i64 u = 0; u < o.in_users; ++u) {
    Rng r(seed, IN_USER, u);
    bool known = u < o.users_overlap;
    i64 index = known ? u : o.users + (u - o.users_overlap);
    // A changed title is some other user's title no one else has.
    std::string title = known && r.percent(o.changed_percent) ? user_title(index + 1000000) : user_title(index);
    out.users.push_back(ojson{{"barcode", user_code(index)}, {"title", title}});
  }

  for (i64 c = 0; c < o.in_cells; ++c) {
    i64 index = c < o.cells_overlap ? c : o.cells + (c - o.cells_overlap);
    out.cells.push_back(ojson{{"title", cell_title(index)}, {"additional", cell_additional(index)}});
  }

  // Cells the files know: the database's and the new ones of cells.json.
  const i64 known_cells = static_cast<i64>(o.cells) + (o.in_cells - o.cells_overlap);
  for (i64 n = 0; n < o.in_orders; ++n) {
    Rng r(seed, IN_ORDER, n);
    ojson doc = ojson::object();
    if (n < o.orders_overlap) {
      const i64 d = o.closed_docs + n;
      doc["title"] = cat.doc_title(d);
      doc["type"] = cat.doc_type(d);
    } else {
      doc["title"] = "ВХ-" + std::to_string(seed) + "-" + digits(n + 1, 5);
      int t = r.below(10);
      if (t >= 2) doc["type"] = t < 8 ? "podbor" : "priemka";
      if (r.percent(50)) doc["additional"] = ojson{{"comment", "Заказ покупателя №" + std::to_string(n + 1)}};
    }
    ojson list = ojson::array();
    for (i64 i = 0; i < o.in_lines; ++i) {
      Rng lr(seed, IN_LINE, (static_cast<u64>(n) << 20) | static_cast<u64>(i));
      ojson line = ojson::object();
      int x = lr.below(100);
      if (x < o.sn_percent) {
        std::string code, sn;
        bool gs1;
        if (o.serials > 0 && lr.percent(25)) {  // a serial the database holds
          i64 s = lr.below(o.serials);
          code = item_code(cat.serial_item(s));
          sn = cat.serial(s);
          gs1 = cat.serial_gs1(s);
        } else {
          code = any_goods_code(lr);
          gs1 = lr.percent(o.gs1_percent);
          sn = serial_code(o.serials + n * o.in_lines + i, code, gs1, lr);
        }
        if (!(gs1 && lr.percent(33))) line["barcode"] = code;
        line["sn"] = sn;
      } else if (x < o.sn_percent + o.unknown_percent) {
        line["barcode"] = unknown_code(n * o.in_lines + i);
      } else if (!out.goods.empty()) {
        line["barcode"] = out.goods[lr.below(static_cast<i64>(out.goods.size()))]["barcode"];
      } else {
        line["barcode"] = any_goods_code(lr);
      }
      int y = lr.below(100);
      if (y >= 25 && known_cells > 0) line["cell"] = cell_title(lr.below(known_cells));
      else if (y >= 20) line["cell"] = cell_title(known_cells + lr.below(50));  // met first here
      int z = lr.below(100);
      if (z < 70) line["quantity"] = 1 + lr.below(20);
      else if (z < 90) line["quantity"] = (1 + lr.below(40)) / 4.0;
      else line["quantity"] = std::to_string(1 + lr.below(9));
      if (lr.percent(30)) line["additional"] = ojson{{"price", 10 + lr.below(1000)}};
      list.push_back(std::move(line));
    }
    doc["list"] = std::move(list);
    out.orders.push_back(std::move(doc));
  }
  return out;
}

void write_exchange_files(const GenOptions& options, const std::filesystem::path& dir) {
  ExchangeData data = make_exchange_data(options);
  std::filesystem::create_directories(dir);
  write_text(dir / "goods.json", json_text(data.goods, false));
  write_text(dir / "users.json", json_text(data.users, false));
  write_text(dir / "cells.json", json_text(data.cells, false));
  write_text(dir / "orders_in.json", json_text(data.orders, false));
}

// ---- the command line ----

namespace {

struct IntFlag {
  const char* name;
  int GenOptions::*member;
  const char* help;
};

constexpr IntFlag INT_FLAGS[] = {
    {"--goods", &GenOptions::goods, "items in the database (default 100)"},
    {"--serials", &GenOptions::serials, "serial barcodes of random items (default 0)"},
    {"--gs1-percent", &GenOptions::gs1_percent, "of the serials, GS1 element strings (default 50)"},
    {"--packages", &GenOptions::packages, "package barcodes (default 0)"},
    {"--max-components", &GenOptions::max_components, "components of a package, at most (default 3)"},
    {"--cells", &GenOptions::cells, "cells in the database (default 20)"},
    {"--users", &GenOptions::users, "users in the database (default 5)"},
    {"--closed-docs", &GenOptions::closed_docs, "closed documents (default 0)"},
    {"--open-docs", &GenOptions::open_docs, "open documents (default 0)"},
    {"--lines", &GenOptions::lines, "lines of each database document (default 10)"},
    {"--precision", &GenOptions::precision, "quantities stored times 10^N, N in 0..7 (default 0)"},
    {"--in-goods", &GenOptions::in_goods, "plain goods records (default 0)"},
    {"--in-packages", &GenOptions::in_packages, "package records (default: --packages)"},
    {"--overlap", &GenOptions::overlap, "plain goods records with database codes (default: half)"},
    {"--packages-overlap", &GenOptions::packages_overlap, "package records that are database packages (default: half)"},
    {"--changed-percent", &GenOptions::changed_percent, "of the overlapping goods and users, changed (default 10)"},
    {"--in-users", &GenOptions::in_users, "user records (default 0)"},
    {"--users-overlap", &GenOptions::users_overlap, "user records of database users (default: all that fit)"},
    {"--in-cells", &GenOptions::in_cells, "cell records (default 0)"},
    {"--cells-overlap", &GenOptions::cells_overlap, "cell records of database cells (default: all that fit)"},
    {"--in-orders", &GenOptions::in_orders, "orders-in documents (default 0)"},
    {"--in-lines", &GenOptions::in_lines, "lines of each orders-in document (default 10)"},
    {"--orders-overlap", &GenOptions::orders_overlap, "orders in that repeat open documents (default 0)"},
    {"--sn-percent", &GenOptions::sn_percent, "of the order lines, serial lines (default 10)"},
    {"--unknown-percent", &GenOptions::unknown_percent, "of the order lines, codes no goods record has (default 5)"},
};

long long number(const std::string& flag, const std::string& text) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw std::invalid_argument(flag + " wants a whole number, not '" + text + "'");
  return value;
}

}  // namespace

std::vector<std::string> split_args(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : text) {
    if (quoted) {
      if (c == '\'') quoted = false;
      else word += c;
    } else if (c == '\'') {
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) out.push_back(word), word.clear(), in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quoted) throw std::invalid_argument("unclosed quote in: " + text);
  if (in_word) out.push_back(word);
  return out;
}

GenCommand parse_gen_args(const std::vector<std::string>& args) {
  GenCommand command;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--help" || flag == "-h") {
      command.help = true;
      continue;
    }
    if (flag == "--quiet") {
      command.quiet = true;
      continue;
    }
    if (i + 1 >= args.size()) throw std::invalid_argument(flag + " wants a value (or is unknown; see --help)");
    const std::string& value = args[++i];
    if (flag == "--out") command.out = value;
    else if (flag == "--exchange-dir") command.exchange_dir = value;
    else if (flag == "--seed") command.options.seed = static_cast<std::uint64_t>(number(flag, value));
    else if (flag == "--package-order") {
      if (value == "before") command.options.package_order = PackageOrder::before;
      else if (value == "after") command.options.package_order = PackageOrder::after;
      else if (value == "mixed") command.options.package_order = PackageOrder::mixed;
      else throw std::invalid_argument("--package-order is before, after or mixed, not '" + value + "'");
    } else {
      const IntFlag* known = nullptr;
      for (const auto& f : INT_FLAGS)
        if (flag == f.name) known = &f;
      if (!known) throw std::invalid_argument("unknown flag " + flag + " (see --help)");
      long long v = number(flag, value);
      if (v < -1 || v > 100000000) throw std::invalid_argument(flag + " " + value + " is out of range");
      command.options.*(known->member) = static_cast<int>(v);
    }
  }
  settle(command.options);  // refuse bad values before anything is written
  return command;
}

std::string gen_usage() {
  std::string text =
      "hs_gen: handheld databases and exchange files for tests and benchmarks,\n"
      "the same bytes for the same flags.\n"
      "\n"
      "  hs_gen [--out FILE] [--exchange-dir DIR] [flags]\n"
      "\n"
      "  --out FILE            write the handheld database (replaced when it exists)\n"
      "  --exchange-dir DIR    write goods.json, users.json, cells.json, orders_in.json\n"
      "                        (the database flags still apply: the files overlap\n"
      "                        with the database the same flags make)\n"
      "  --seed N              titles, document contents and choices (default 1);\n"
      "                        codes depend on positions only\n"
      "  --package-order O     before, after or mixed: package records against\n"
      "                        the plain goods records (default mixed)\n"
      "  --quiet               no summary line\n";
  for (const auto& f : INT_FLAGS) {
    std::string name = std::string("  ") + f.name + " N";
    text += name + std::string(name.size() < 24 ? 24 - name.size() : 1, ' ') + f.help + "\n";
  }
  return text;
}

std::string run_gen(const GenCommand& command) {
  auto start = std::chrono::steady_clock::now();
  const Plan plan = settle(command.options);
  const GenOptions& o = plan.o;
  std::string summary;
  if (!command.out.empty()) {
    write_handheld_db(o, command.out);
    char size[32];
    std::snprintf(size, sizeof size, "%.1f MiB", std::filesystem::file_size(command.out) / 1048576.0);
    summary += "made " + command.out.string() + ": goods " + std::to_string(o.goods) + ", serials " +
               std::to_string(o.serials) + ", packages " + std::to_string(o.packages) + ", cells " +
               std::to_string(o.cells) + ", users " + std::to_string(o.users) + ", closed_docs " +
               std::to_string(o.closed_docs) + ", open_docs " + std::to_string(o.open_docs) + ", lines " +
               std::to_string(o.goods > 0 ? static_cast<long long>(o.lines) * (o.closed_docs + o.open_docs) : 0) +
               ", precision " + std::to_string(o.precision) + ", " + size;
  }
  if (!command.exchange_dir.empty()) {
    write_exchange_files(o, command.exchange_dir);
    summary += std::string(summary.empty() ? "made " : "; ") + command.exchange_dir.string() + ": goods " +
               std::to_string(o.in_goods + o.in_packages) + ", packages " + std::to_string(o.in_packages) +
               ", overlap " + std::to_string(o.overlap) + ", users " + std::to_string(o.in_users) + ", cells " +
               std::to_string(o.in_cells) + ", orders " + std::to_string(o.in_orders) + ", lines " +
               std::to_string(o.in_lines);
  }
  if (summary.empty()) return "nothing to make: give --out or --exchange-dir";
  char took[32];
  std::snprintf(took, sizeof took, " in %.1f s",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return summary + took;
}

}  // namespace hs::test
