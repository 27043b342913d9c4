// Station information read out of station memory over the bus: the kinds and
// their columns, the access-count table, and the custom block error log.
//
// These exports share process-wide state in the library; keshctl calls them
// one after another, never at the same time.
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <cstring>

#include "cli/app.h"
#include "cli/exports.h"
#include "cli/parse.h"

namespace vrl::cli {
namespace {

// The same kind number picks the column titles and, for the access counts, the table that is
// opened, so titles and cells belong to one kind. The error log has an export of its own and uses
// its number for the titles alone.
constexpr int kAccessCountKind = 0;
constexpr int kErrorLogKind = 1;
// Both limits go to FieldText: the first for each table cell, the second for a detail text. The
// detail buffers are declared one byte longer and zeroed, so a text that fills all 128 bytes still
// ends in a null.
constexpr size_t kCellBytes = 40;
constexpr size_t kDetailBytes = 128;

// Writes the address as four hex digits in lower case, zeros in front: domain 1, number 5 is
// 0x0105. A 16-bit value needs 6 characters and the null, well within the buffer.
std::string AddressText(uint16_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", a);
  return buf;
}

// The high byte of a bus address is the domain and the low byte the station number: 0x0203 gives
// domain 2, number 3. The JSON carries the text form and both parts.
void SetAddress(Json& j, uint16_t a) {
  j.Set("address", AddressText(a));
  j.Set("domain", static_cast<uint32_t>(a >> 8));
  j.Set("number", static_cast<uint32_t>(a & 0xFF));
}

// Two lists of one length: entry i of both describes column i. ReadTitles adds to both in the same
// pass, so callers may index kinds with an index taken from titles.
struct Titles {
  std::vector<std::string> titles;  // code page 932 as the library gives them
  std::vector<int32_t> kinds;
};

// Column titles of an information kind; rc through *rc.
Titles ReadTitles(Session& s, int32_t kind, uint32_t* rc) {
  Titles t;
  auto* fn = VRL_EXPORT(VRLGetKeshInfFieldTitle);
  char** titles = nullptr;
  int32_t* kinds = nullptr;
  int32_t count = 0;
  *rc = s.Call("VRLGetKeshInfFieldTitle", Progress::None(),
               [&] { return fn(kind, &titles, &kinds, &count); });
  // A failed call gives back empty lists. Callers have to look at *rc first, since an empty result
  // alone does not tell a failure from a kind without columns.
  if (*rc) return t;
  // The library's own static arrays; the count bounds the walk.
  for (int32_t i = 0; i < count && i < 64 && titles; ++i) {
    t.titles.push_back(FieldText(titles[i], 256));
    // Without a kinds array the column gets kind 0. That keeps the lists equally long, and
    // RightAligned then sets the column to the left.
    t.kinds.push_back(kinds ? kinds[i] : 0);
  }
  return t;
}

// Kind 1 marks a column to be set to the right; a column of another kind stays on the left.
std::vector<bool> RightAligned(const Titles& t) {
  std::vector<bool> right;
  for (int32_t k : t.kinds) right.push_back(k == 1);
  return right;
}

// A column title as a JSON key: an identifier in lower case with words
// apart ("Read(Error)" is read_error, "funcName" func_name).
std::string JsonKey(const std::string& title_utf8, size_t column) {
  std::string key;
  unsigned char before = 0;
  for (unsigned char c : title_utf8) {
    // The test for c < 0x80 keeps the bytes of non-ASCII characters out of the key; they act as
    // separators, as blanks and brackets do.
    if (std::isalnum(c) && c < 0x80) {
      // A capital opens a new word only after a small letter or a digit, so "ErrorCode" becomes
      // error_code while a run of capitals such as "ID" stays together as id.
      const bool word_starts = std::isupper(c) && (std::islower(before) || std::isdigit(before));
      if (word_starts && !key.empty() && key.back() != '_') key += '_';
      key += static_cast<char>(std::tolower(c));
    } else if (!key.empty() && key.back() != '_') {
      // A run of separators gives one underscore, and none at the front. In "Read(Error)" the
      // bracket has already added it, so the capital E adds no second one.
      key += '_';
    }
    before = c < 0x80 ? c : 0;
  }
  while (!key.empty() && key.back() == '_') key.pop_back();
  // A key must not be empty or begin with a digit. A title without ASCII letters or digits in the
  // third column (index 2) becomes col3, and "2nd" in the first column becomes col1_2nd.
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0]))) {
    key = "col" + std::to_string(column + 1) + (key.empty() ? "" : "_" + key);
  }
  return key;
}

// Strips blanks only, not tabs or other white space. A text of nothing but blanks comes back
// empty; that case is tested before the subtraction, where both positions would be npos.
std::string Trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// A table cell for JSON: a number where it is one, else the text unpadded.
void SetCell(Json& row, const std::string& key, const std::string& cp932) {
  const std::string t = Trimmed(cp932);
  const bool negative = !t.empty() && t[0] == '-';
  const std::string digits = negative ? t.substr(1) : t;
  // The limit of 18 digits keeps std::stoll from throwing on overflow, since the largest int64_t
  // has 19. "-12" is stored as -12 and "007" as 7, while "-", "1.5", "0x10" and an empty cell stay
  // text.
  if (!digits.empty() && digits.size() <= 18 &&
      digits.find_first_not_of("0123456789") == std::string::npos) {
    row.Set(key, static_cast<int64_t>(std::stoll(t)));
    return;
  }
  SetText(row, key, t);
}

// Records on the session which station the command is about. The names of a preset win over the
// lookup text the user gave; the address is added in either case, so it has to be resolved before
// this is called.
void SetStationAddress(Session& s, const StationOptions& o, uint16_t a) {
  Json j = Json::MakeObject();
  if (const Station* st = s.preset()) {
    j.Set("lookup", Cp932ToUtf8(st->project + "/" + st->station));
  } else if (!o.lookup.empty()) {
    j.Set("lookup", o.lookup);
  }
  SetAddress(j, a);
  s.SetStation(std::move(j));
}

// For the text table only: the cells are turned into the terminal's encoding, with order and count
// kept. The JSON output is built from the code page 932 cells instead.
std::vector<std::string> LocaleCells(const std::vector<std::string>& cp932) {
  std::vector<std::string> out;
  for (const auto& c : cp932) out.push_back(Cp932ToLocale(c));
  return out;
}

}  // namespace

// Each callback only stores a function in ctx.action; the library calls are made when that
// function is run with a Session. By then this function has returned, so option values live in
// ctx.Keep and not in local variables, which the stored functions would be left pointing to.
void AddInfoCommands(CLI::App& app, Context& ctx) {
  CLI::App* info =
      app.add_subcommand("info", "station information read out of station memory over the bus");
  // Exactly one subcommand has to follow; "keshctl info" alone is a parse error.
  info->require_subcommand(1);
  {
    CLI::App* sub = info->add_subcommand("kinds", "list the kinds of station information");
    sub->callback([&ctx] {
      ctx.action = [](Session& s) {
        auto* fn = VRL_EXPORT(VRLGetKeshInfOption);
        int32_t* ids = nullptr;
        char** names = nullptr;
        int32_t count = 0;
        uint32_t rc = s.Call("VRLGetKeshInfOption", Progress::None(),
                             [&] { return fn(&ids, &names, &count); });
        if (rc) return Fail(s, "info kinds", "VRLGetKeshInfOption", rc);
        Reply r;
        Json kinds = Json::MakeArray();
        std::vector<std::vector<std::string>> rows;
        // The walk stops at the library's count or at 64 entries, whichever comes first, and does
        // not start when either array is missing.
        for (int32_t i = 0; i < count && i < 64 && ids && names; ++i) {
          std::string name = FieldText(names[i], 256);
          Json k = Json::MakeObject();
          k.Set("id", static_cast<int64_t>(ids[i]));
          SetText(k, "name", name);
          kinds.Push(std::move(k));
          // The name goes two ways from the same code page 932 text: through SetText into the
          // JSON, and in the terminal's encoding into the table.
          rows.push_back({std::to_string(ids[i]), Cp932ToLocale(name)});
        }
        r.data.Set("kinds", std::move(kinds));
        r.text = FormatTable({"ID", "NAME"}, {true, false}, rows);
        return Succeed(s, "info kinds", r);
      };
    });
  }
  {
    auto& kind = ctx.Keep<int32_t>();
    CLI::App* sub =
        info->add_subcommand("columns", "list the column titles of an information kind");
    sub->add_option("KIND", kind, "information kind (see 'keshctl info kinds')")->required();
    sub->callback([&ctx, &kind] {
      ctx.action = [&](Session& s) {
        uint32_t rc = 0;
        Titles t = ReadTitles(s, kind, &rc);
        if (rc) return Fail(s, "info columns", "VRLGetKeshInfFieldTitle", rc);
        Reply r;
        r.data.Set("kind", static_cast<int64_t>(kind));
        Json cols = Json::MakeArray();
        std::vector<std::vector<std::string>> rows;
        for (size_t i = 0; i < t.titles.size(); ++i) {
          Json c = Json::MakeObject();
          SetText(c, "title", t.titles[i]);
          c.Set("column_kind", static_cast<int64_t>(t.kinds[i]));
          cols.Push(std::move(c));
          // Columns are numbered from 1 here, as in the colN keys that JsonKey makes, so a key
          // such as col3 can be looked up in this list.
          rows.push_back(
              {std::to_string(i + 1), Cp932ToLocale(t.titles[i]), std::to_string(t.kinds[i])});
        }
        r.data.Set("columns", std::move(cols));
        r.text = FormatTable({"#", "TITLE", "KIND"}, {true, false, true}, rows);
        return Succeed(s, "info columns", r);
      };
    });
  }
  {
    auto& o = ctx.Keep<StationOptions>();
    auto& max_rows = ctx.Keep<int64_t>();
    // The default has to be set before the option is added: capture_default_str takes the value
    // the variable holds at that moment for the help text.
    max_rows = 100000;
    CLI::App* sub = info->add_subcommand(
        "access-count",
        "list the access-count table of a station (data exchanged with other stations)");
    AddStationOptions(sub, o, /*with_address=*/true);
    sub->add_option("--max-rows", max_rows, "read at most this many records")
        ->capture_default_str();
    sub->alias("access");
    sub->callback([&ctx, &o, &max_rows] {
      ctx.action = [&](Session& s) {
        uint16_t address = ResolveAddress(s, o, ctx.PlantPath());
        // The station is recorded before the first library call, so the session already knows it
        // if one of the steps below fails.
        SetStationAddress(s, o, address);
        uint32_t rc = 0;
        // The titles are read before the table is opened, so a failure here can return without a
        // close.
        Titles t = ReadTitles(s, kAccessCountKind, &rc);
        if (rc) return Fail(s, "info access-count", "VRLGetKeshInfFieldTitle", rc);
        auto* open = VRL_EXPORT(VRLOpenKeshInf);
        auto* get = VRL_EXPORT(VRLGetKeshInf);
        auto* close = VRL_EXPORT(VRLCloseKeshInf);
        int32_t count = 0;
        rc = s.Call("VRLOpenKeshInf", Progress::BusWait("station memory reads", 0),
                    [&] { return open(kAccessCountKind, address, &count); });
        if (rc) {
          // Close is called after a failed open too, and its own result is not looked at; the code
          // reported is the one from open.
          s.Call("VRLCloseKeshInf", Progress::None(), [&] { return close(); });
          Json extra = Json::MakeObject();
          SetAddress(extra, address);
          return Fail(s, "info access-count", "VRLOpenKeshInf", rc, std::move(extra));
        }
        std::vector<std::vector<std::string>> rows;  // code page 932 cells
        uint32_t first_error = 0;
        bool truncated = false;
        // The record count is not the loop's bound. The loop ends at --max-rows, at the library's
        // end code, when no row comes back, or on an error at or beyond the last counted record.
        for (int64_t i = 0;; ++i) {
          if (i >= max_rows) {
            // Stopping at the limit counts as truncated only if the table announced more. With a
            // limit of 100, a count of 100 is complete and a count of 101 is truncated.
            truncated = count > max_rows;
            break;
          }
          char** row = nullptr;
          uint32_t r = s.Call("VRLGetKeshInf", Progress::BusWait("station memory reads", 0),
                              [&] { return get(&row); });
          // The end code is not zero, so it must be tested before the error line below; otherwise
          // each complete read would end as a failure.
          if (r == VRLERR_COMMON_NOMOREDATA) break;
          // The first error is kept and reading goes on, so one unreadable record does not hide
          // those after it. Later errors do not replace the first.
          if (r != 0 && first_error == 0) first_error = r;
          if (row == nullptr) break;
          std::vector<std::string> cells;
          // A record has seven cells. They are copied out at once, before the next call to the
          // library.
          for (int c = 0; c < 7; ++c) cells.push_back(FieldText(row[c], kCellBytes));
          rows.push_back(std::move(cells));
          // Stops errors from running on past the table: with a count of 5, a failed read at index
          // 2 goes on, but one at index 4 ends the loop. Without this, a call that kept failing
          // and still gave a row would run up to --max-rows.
          if (r != 0 && i + 1 >= count) break;
        }
        s.Call("VRLCloseKeshInf", Progress::None(), [&] { return close(); });

        Reply reply;
        SetAddress(reply.data, address);
        reply.data.Set("record_count", static_cast<int64_t>(count));
        Json jrows = Json::MakeArray();
        std::vector<std::vector<std::string>> shown;
        for (const auto& cells : rows) {
          Json jr = Json::MakeObject();
          for (size_t c = 0; c < cells.size(); ++c) {
            // A cell beyond the last known title still gets a key from its position: the sixth
            // cell with only five titles is col6.
            std::string key = c < t.titles.size() ? JsonKey(Cp932ToUtf8(t.titles[c]), c)
                                                  : "col" + std::to_string(c + 1);
            SetCell(jr, key, cells[c]);
          }
          jrows.Push(std::move(jr));
          shown.push_back(LocaleCells(cells));
        }
        reply.data.Set("rows", std::move(jrows));
        // The field is present only when the read was cut short; its absence means that it was
        // not.
        if (truncated) reply.data.Set("truncated", true);
        reply.text = FormatTable(LocaleCells(t.titles), RightAligned(t), shown);
        // This counts the rows that were read, whereas record_count in the JSON is the number
        // given by open. The two differ after a truncated read.
        reply.text += std::to_string(rows.size()) + " record" + (rows.size() == 1 ? "" : "s") +
                      " of station " + AddressText(address) +
                      (truncated ? " (stopped at --max-rows)" : "") + "\n";
        if (first_error) {
          // The table shows the rows that could be read; the failure decides the exit.
          if (!s.options().json) std::fputs(reply.text.c_str(), s.out());
          // The failure reply carries the whole data object, so a JSON reader also gets the rows
          // read before and after the error.
          Json extra = reply.data;
          return Fail(s, "info access-count", "VRLGetKeshInf", first_error, std::move(extra));
        }
        return Succeed(s, "info access-count", reply);
      };
    });
  }
}

// Two subcommands built in the way of the info commands: "show" reads the log from the station,
// "detail" asks the library for the text of one code and needs no station.
void AddErrorLogCommands(CLI::App& app, Context& ctx) {
  CLI::App* log =
      app.add_subcommand("errorlog", "the error log of a user custom block program on a station");
  log->require_subcommand(1);
  {
    auto& o = ctx.Keep<StationOptions>();
    auto& program = ctx.Keep<std::string>();
    auto& no_details = ctx.Keep<bool>();
    CLI::App* sub =
        log->add_subcommand("show", "read the error log of a program, with the detail texts");
    sub->add_option("PROGRAM", program, "program name as the station knows it")->required();
    AddStationOptions(sub, o, /*with_address=*/true);
    sub->add_flag("--no-details", no_details, "leave out the detail text of each error code");
    sub->callback([&ctx, &o, &program, &no_details] {
      ctx.action = [&](Session& s) {
        uint16_t address = ResolveAddress(s, o, ctx.PlantPath());
        SetStationAddress(s, o, address);
        uint32_t rc = 0;
        Titles t = ReadTitles(s, kErrorLogKind, &rc);
        if (rc) return Fail(s, "errorlog show", "VRLGetKeshInfFieldTitle", rc);
        auto* fn = VRL_EXPORT(VRLGetKeshErrorLog);
        int32_t count = 0;
        char** cells = nullptr;
        // On success the library hands out one flat array of cell pointers, row after row, and the
        // number of rows.
        rc = s.Call("VRLGetKeshErrorLog", Progress::BusWait("station memory reads", 0),
                    [&] { return fn(address, program.c_str(), &count, &cells); });
        if (rc) {
          Json extra = Json::MakeObject();
          SetAddress(extra, address);
          SetText(extra, "program", program);
          return Fail(s, "errorlog show", "VRLGetKeshErrorLog", rc, std::move(extra));
        }
        // The library caps the count at 16 rows of 6 cells; never trust more.
        int32_t n = count < 0 ? 0 : count > 16 ? 16 : count;
        std::vector<std::vector<std::string>> rows;
        for (int32_t i = 0; i < n && cells; ++i) {
          std::vector<std::string> row;
          // Cell c of row i is at i * 6 + c, so the second cell of the third row is at index 13.
          // The step of 6 must stay equal to the number of cells in a row.
          for (int c = 0; c < 6; ++c) row.push_back(FieldText(cells[i * 6 + c], kCellBytes));
          rows.push_back(std::move(row));
        }
        // One entry per row, empty at first, so details[i] belongs to rows[i] even where the loop
        // below skips a row.
        std::vector<std::string> details(rows.size());
        if (!no_details) {
          auto* detail_fn = VRL_EXPORT(VRLGetKeshErrorDetails);
          for (size_t i = 0; i < rows.size(); ++i) {
            auto code = ParseNumber(rows[i][1]);
            // The second cell holds the error code. A row whose code cannot be parsed, or would
            // lose bits in the cast to 16, is listed without a detail text.
            if (!code || *code > 0xFFFF) continue;
            // The buffer is new and zeroed for each row, so the text of one code cannot show up
            // under the next. The call's result is not looked at: a missing detail text does not
            // fail the whole list.
            char buf[kDetailBytes + 1] = {};
            s.Call("VRLGetKeshErrorDetails", Progress::None(),
                   [&] { return detail_fn(static_cast<uint16_t>(*code), buf); });
            details[i] = FieldText(buf, kDetailBytes);
          }
        }
        Reply reply;
        SetAddress(reply.data, address);
        SetText(reply.data, "program", program);
        // This is the library's own number, before the cut to 16 rows; the rows array may be
        // shorter.
        reply.data.Set("entry_count", static_cast<int64_t>(count));
        Json jrows = Json::MakeArray();
        std::vector<std::vector<std::string>> shown;
        for (size_t i = 0; i < rows.size(); ++i) {
          Json jr = Json::MakeObject();
          auto cells_shown = LocaleCells(rows[i]);
          for (size_t c = 0; c < rows[i].size(); ++c) {
            std::string key = c < t.titles.size() ? JsonKey(Cp932ToUtf8(t.titles[c]), c)
                                                  : "col" + std::to_string(c + 1);
            // The order of the cases matters: a time first, then the error code, then SetCell for
            // the rest. SetCell alone would leave a code written as 0xe5f7 as text, while here it
            // becomes the number 58871.
            if (auto iso = IsoTime(rows[i][c])) {
              // The library writes the station's time in this machine's zone
              // without saying so; both outputs name the zone.
              jr.Set(key, *iso);
              cells_shown[c] = *iso;
            } else if (auto code = ParseNumber(Trimmed(rows[i][c])); code && key == "error_code") {
              jr.Set(key, *code);
            } else {
              SetCell(jr, key, rows[i][c]);
            }
          }
          if (!no_details) SetText(jr, "detail", Trimmed(details[i]));
          jrows.Push(std::move(jr));
          if (!no_details) cells_shown.push_back(Cp932ToLocale(details[i]));
          shown.push_back(std::move(cells_shown));
        }
        reply.data.Set("rows", std::move(jrows));
        auto titles = LocaleCells(t.titles);
        auto right = RightAligned(t);
        // The detail column is added to the titles, the alignment and each row under the same
        // condition; the three must change together or the table's columns no longer match.
        if (!no_details) {
          titles.push_back("detail");
          right.push_back(false);
        }
        reply.text = FormatTable(titles, right, shown);
        reply.text += std::to_string(rows.size()) + " entr" + (rows.size() == 1 ? "y" : "ies") +
                      " in the error log of " + program + " on station " + AddressText(address) +
                      "\n";
        return Succeed(s, "errorlog show", reply);
      };
    });
  }
  {
    auto& code_text = ctx.Keep<std::string>();
    CLI::App* sub =
        log->add_subcommand("detail", "the detail text of an error code (0xe501..0xe5ff)");
    sub->add_option("CODE", code_text, "error code as the error log shows it, e.g. 0xe5f7")
        ->required();
    sub->callback([&ctx, &code_text] {
      ctx.action = [&](Session& s) {
        auto code = ParseNumber(code_text);
        // The range check comes before the library is asked, and it also makes the later cast to
        // 16 bits lossless and the hex form exactly four digits long. "show" is wider and asks
        // about any code up to 0xFFFF.
        if (!code || *code < 0xE501 || *code > 0xE5FF) {
          throw UsageError{"invalid error code '" + code_text +
                           "': station error codes are 0xe501..0xe5ff"};
        }
        auto* fn = VRL_EXPORT(VRLGetKeshErrorDetails);
        char buf[kDetailBytes + 1] = {};
        uint32_t rc = s.Call("VRLGetKeshErrorDetails", Progress::None(),
                             [&] { return fn(static_cast<uint16_t>(*code), buf); });
        if (rc) return Fail(s, "errorlog detail", "VRLGetKeshErrorDetails", rc);
        std::string detail = FieldText(buf, kDetailBytes);
        Reply r;
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04x", *code);
        r.data.Set("code", std::string(hex));
        // An empty text is a valid answer, not a failure: the command succeeds and says that there
        // is none.
        if (detail.empty()) {
          r.data.Set("detail", Json());
          r.text = std::string(hex) + ": no detail text";
        } else {
          SetText(r.data, "detail", Trimmed(detail));
          // Only blanks at the end are dropped for the terminal. Those in front are kept, and the
          // colon is printed without a blank of its own; the JSON text is trimmed on both sides.
          std::string shown = Cp932ToLocale(detail);
          while (!shown.empty() && shown.back() == ' ') shown.pop_back();
          r.text = std::string(hex) + ":" + shown;
        }
        return Succeed(s, "errorlog detail", r);
      };
    });
  }
}

}  // namespace vrl::cli
