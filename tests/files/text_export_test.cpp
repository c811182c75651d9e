#include "files/text_export.h"

#include "files/encoding.h"
#include "files_fixture.h"

namespace hs::test {
namespace {

namespace fs = std::filesystem;

json line(const std::string& barcode, json quantity = 1) { return {{"barcode", barcode}, {"quantity", quantity}}; }

json document(json lines, json title = "17", json type = "podbor") {
  json d = {{"title", title}, {"type", type}, {"list", std::move(lines)}};
  if (title.is_null()) d.erase("title");
  return d;
}

class TextExportTest : public FilesFixture {
 protected:
  void out_template(const std::string& name, json tpl) { (*SETTINGS)["server"]["templates"]["out"][name] = tpl; }
  void write(json orders_out, const std::string& encoding = "windows-1251") {
    write_txt(orders_out, *SETTINGS, encoding);
  }
  fs::path out(const std::string& file) const { return data() / "Podbor" / "out" / file; }
};

TEST_F(TextExportTest, DefaultEndOfLineIsLineFeedThenCarriageReturnBetweenLines) {
  out_template("main", {{"template", "$barcode;$quantity"}, {"file_name", "{}.txt"}});
  write(json::array({document(json::array({line("1"), line("2", 2.5), line("3")}))}));
  EXPECT_EQ("1;1\n\r2;2.5\n\r3;1", read_file(out("17.txt")));
  EXPECT_TRUE(logged("Writing file " + out("17.txt").string()));
}

TEST_F(TextExportTest, CellAndSnFilesOnlyWhenSomeLineHasTheMember) {
  for (const char* name : {"main", "val", "cell", "sn"})
    out_template(name, {{"template", std::string(name) + ":$barcode:$cell"}, {"file_name", std::string(name) + "_{}.txt"}});
  json with_cell = line("2");
  with_cell["cell"] = "A-01";
  write(json::array({document(json::array({line("1"), with_cell}), "with"), document(json::array(), "empty")}));
  EXPECT_EQ("cell:1:\n\rcell:2:A-01", read_file(out("cell_with.txt")));
  EXPECT_FALSE(fs::exists(out("sn_with.txt")));
  EXPECT_EQ("", read_file(out("main_empty.txt")));
  EXPECT_EQ("", read_file(out("val_empty.txt")));
  EXPECT_FALSE(fs::exists(out("cell_empty.txt")));
}

TEST_F(TextExportTest, LengthFixFitsValuesAndLaterTemplatesSeeTheFittedText) {
  out_template("main", {{"template", "[$barcode][$quantity]"}, {"file_name", "m{}.txt"},
                        {"options", {{"length-fix", {{"barcode", 13}, {"quantity", 4}}}}}});
  out_template("val", {{"template", "[$barcode]"}, {"file_name", "v{}.txt"}, {"options", {{"length-fix", {{"barcode", 10}}}}}});
  json orders_out = json::array({document(json::array({line("460", 0), line("46000000000000017", 12), line("Ёлка", 3)}))});
  write_txt(orders_out, *SETTINGS, "utf-8");
  EXPECT_EQ("[          460][0]\n\r[4600000000000][  12]\n\r[         Ёлка][   3]", read_file(out("m17.txt")));
  // "val" cuts the 13-character texts "main" made.
  EXPECT_EQ("[          ]\n\r[4600000000]\n\r[         Ё]", read_file(out("v17.txt")));
  EXPECT_EQ("         Ё", orders_out[0]["list"][2]["barcode"]) << "the orders out themselves carry the fitted text";
  EXPECT_EQ(0, orders_out[0]["list"][0]["quantity"]);
}

TEST_F(TextExportTest, SetFixLengthCountsCharacters) {
  const struct {
    const char* text;
    int width;
    const char* fitted;
  } cases[] = {{"abc", 3, "abc"}, {"abc", 5, "  abc"}, {"abcdef", 2, "ab"}, {"Ёлка", 2, "Ёл"}, {"Ёлка", 5, " Ёлка"},
               {"abc", 0, ""}};
  for (const auto& c : cases) EXPECT_EQ(c.fitted, set_fix_length(c.text, c.width)) << c.text << " " << c.width;
}

TEST_F(TextExportTest, KeyPrefixRunsOverListsInsideTheLines) {
  out_template("sn", {{"template", "*sn*$barcode=$code"}, {"file_name", "{}.sn"}});
  json a = line("1"), b = line("2");
  a["sn"] = json::array({{{"barcode", "1"}, {"code", "x"}}, {{"barcode", "1"}, {"code", "y"}}});
  b["sn"] = json::array({{{"barcode", "2"}, {"code", "z"}}});
  write(json::array({document(json::array({a, b}))}));
  EXPECT_EQ("1=x\n\r1=y\n\r2=z", read_file(out("17.sn")));
}

TEST_F(TextExportTest, TemplateThatCannotBuildItsTextIsReportedAndTheOthersGoOn) {
  json with_sn = line("1");
  with_sn["sn"] = "not a list";
  const struct {
    const char* name;
    json tpl;
    json lines;
    json eol;  // null: default
    const char* logged;
    bool val_written = true;
  } cases[] = {
      {"line without the key", {{"template", "*cell*$x"}}, json::array({line("1")}), nullptr,
       "Unable to parse template $x a document line has no member cell"},
      {"key member not a list", {{"template", "*sn*$x"}}, json::array({with_sn}), nullptr,
       "Unable to parse template $x the member sn of a document line is not a list"},
      {"width not whole", {{"template", "$barcode"}, {"options", {{"length-fix", {{"barcode", 13.0}}}}}},
       json::array({line("1")}), nullptr, "Unable to parse template $barcode the width of barcode must be a whole number"},
      {"EOL not a text", {{"template", "$barcode"}}, json::array({line("1")}), 5,
       "Unable to parse template $barcode server.sync-format.EOL must be a text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    use_settings(json::object());
    if (!c.eol.is_null()) sync_format()["EOL"] = c.eol;
    json bad = c.tpl;
    bad["file_name"] = "bad{}.txt";
    out_template("main", bad);
    out_template("val", {{"template", "ok"}, {"file_name", "val{}.txt"}});
    testing::internal::CaptureStdout();
    write(json::array({document(c.lines)}));
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, console.find("Error on line ")) << console;
    EXPECT_TRUE(logged(c.logged));
    EXPECT_FALSE(fs::exists(out("bad17.txt")));
    EXPECT_EQ(c.val_written, fs::exists(out("val17.txt")));
  }
}

TEST_F(TextExportTest, FileThatCannotBeWrittenIsLoggedAndKeepsItsOldContent) {
  out_template("main", {{"template", "$barcode"}, {"file_name", "{}.txt"}});
  out_template("val", {{"template", "$barcode"}, {"file_name", "{}_val"}});  // no extension: taken for a folder
  fs::create_directories(out(""));
  write_file(out("17.txt"), "old");
  write(json::array({document(json::array({line("漢字")}))}));
  EXPECT_EQ("old", read_file(out("17.txt")));
  EXPECT_TRUE(logged("IO error while writing file " + out("17.txt").string()));
  EXPECT_TRUE(fs::is_directory(out("17_val")));
  EXPECT_TRUE(logged("IO error while writing file " + out("17_val").string()));
}

TEST_F(TextExportTest, FileNamesStayInsideTheirFolder) {
  const struct {
    json title, type;
    bool typed;
    const char* path;  // under the data folder
  } cases[] = {
      {"a/b", "podbor", true, "Podbor/out/a_b.txt"},
      {"..\\..", "podbor", true, "Podbor/out/___.txt"},
      {nullptr, "podbor", true, "Podbor/out/untitled.txt"},
      {"x", "../../etc", true, "____etc/out/x.txt"},
      {"../x", "podbor", false, "orders/__x.txt"},
      {"x", "ПРИХОД", true, "Приход/out/x.txt"},
      {"x", "ΑΠΟΘΉΚΗ", true, "Αποθήκη/out/x.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(data());
    use_settings(json::object());
    sync_format()["paths"] = {{"doc_typed_folders", c.typed}, {"orders_folder", "orders"}};
    out_template("main", {{"template", "$barcode"}, {"file_name", "{}.txt"}});
    write(json::array({document(json::array({line("1")}), c.title, c.type)}));
    EXPECT_TRUE(fs::exists(data() / c.path));
  }
}

TEST_F(TextExportTest, ConfigurationFaultsFailTheWholeWrite) {
  const struct {
    const char* name;
    json tpl;
    json doc;
  } cases[] = {
      {"template not a record", "main.txt", document(json::array())},
      {"file name not a text", {{"template", "$x"}, {"file_name", 5}}, document(json::array())},
      {"stray brace", {{"template", "$x"}, {"file_name", "{0}.txt"}}, document(json::array())},
      {"title twice", {{"template", "$x"}, {"file_name", "{}{}.txt"}}, document(json::array())},
      {"no type in typed folders", {{"template", "$x"}, {"file_name", "{}.txt"}}, document(json::array(), "1", nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_template("main", c.tpl);
    json d = c.doc;
    if (d["type"].is_null()) d.erase("type");
    EXPECT_THROW(write(json::array({d})), std::runtime_error);
  }
  out_template("main", {{"template", "$x"}, {"file_name", "{{{}}}.txt"}});
  write(json::array({document(json::array())}));
  EXPECT_TRUE(fs::exists(out("{17}.txt")));
}

TEST_F(TextExportTest, CyrillicIsWrittenInTheTextFilesEncoding) {
  out_template("main", {{"template", "$barcode"}, {"file_name", "{}.txt"}});
  write(json::array({document(json::array({line(UTF8_PRIVET)}))}));
  EXPECT_EQ(CP1251_PRIVET, read_file(out("17.txt")));
}

}  // namespace
}  // namespace hs::test
