// Commands that need no station: explain a result code, decode a captured
// frame or bus message.
#include <cstdio>
#include <iostream>
#include <iterator>

#include "cli/app.h"
#include "cli/decode.h"
#include "cli/decode_pcap.h"
#include "cli/explain.h"
#include "cli/exports.h"
#include "frame/result_codes.h"

namespace vrl::cli {

// Registers three commands with the parser: "plant list", "explain" and "decode". Nothing is
// computed here. Each block binds its options to storage from ctx.Keep and installs a callback
// that puts the real work into ctx.action, to be run later with a Session. An action builds a
// Reply with JSON data and plain text side by side and hands it to Succeed; bad input leaves it as
// a thrown UsageError.
void AddToolCommands(CLI::App& app, Context& ctx) {
  {
    CLI::App* plant =
        app.add_subcommand("plant", "the plant description that -s NAME looks stations up in");
    // "plant" does nothing by itself, so the parser must reject it without a subcommand.
    plant->require_subcommand(1);
    CLI::App* sub = plant->add_subcommand(
        "list",
        "list the stations of the plant: name, project, addresses, domain and number, channels");
    // The flag lives in ctx and not on the stack, because the parser writes it and the action
    // reads it after this function has returned. The same holds for the other Keep references
    // below.
    auto& names_only = ctx.Keep<bool>();
    sub->add_flag("--names", names_only,
                  "only the names, one per line (for shell loops and completion)");
    sub->callback([&ctx, &names_only] {
      ctx.action = [&ctx, &names_only](Session& s) {
        const std::string path = ctx.PlantPath();
        std::vector<PlantStation> stations;
        try {
          stations = LoadPlantStations(path);
        } catch (const std::exception& e) {
          // A plant that cannot be loaded ends as a usage error carrying the loader's own text.
          throw UsageError{e.what()};
        }
        Reply r;
        // An empty path means the default plant. The JSON then gets a default-constructed value
        // instead of an empty string, and the text below says "the default plant".
        r.data.Set("plant", path.empty() ? Json() : Json(path));
        Json list = Json::MakeArray();
        std::vector<std::vector<std::string>> rows;
        for (const auto& st : stations) {
          // The ways a station is reached: its management service over TCP,
          // the control bus, and for simulator stations the simulator bus.
          std::vector<std::string> channels = {"tcp", "bus"};
          if (st.simulator) channels.push_back("simulator-bus");
          Json j = Json::MakeObject();
          // Names are held in CP932. The JSON takes them as UTF-8, while the table rows below
          // convert the same source strings to the locale, so neither form may be reused for the
          // other.
          j.Set("project", Cp932ToUtf8(st.project));
          j.Set("name", Cp932ToUtf8(st.name));
          j.Set("ip", st.ip);
          j.Set("domain", st.domain);
          j.Set("number", st.number);
          char address[8];
          // Domain 1 and number 10 give "0x010a". The masks keep both parts at two digits, so the
          // text and its terminator need 7 of the 8 bytes; the separate domain and number values
          // stay unmasked.
          std::snprintf(address, sizeof address, "0x%02x%02x", st.domain & 0xFF, st.number & 0xFF);
          j.Set("address", std::string(address));
          Json ch = Json::MakeArray();
          std::string shown;
          for (const auto& c : channels) {
            ch.Push(c);
            // The comma goes in front of every entry but the first, giving "tcp,bus" or
            // "tcp,bus,simulator-bus".
            shown += (shown.empty() ? "" : ",") + c;
          }
          j.Set("channels", std::move(ch));
          list.Push(std::move(j));
          rows.push_back({Cp932ToLocale(st.name), Cp932ToLocale(st.project), st.ip, address,
                          std::to_string(st.domain), std::to_string(st.number), shown});
        }
        r.data.Set("stations", std::move(list));
        // --names changes only the text. The JSON data is already complete here and stays the same
        // with or without the flag.
        if (names_only) {
          for (const auto& st : stations) r.text += Cp932ToLocale(st.name) + "\n";
          return Succeed(s, "plant list", r);
        }
        // The alignment flags run parallel to the headings and to the order of the cells pushed
        // into rows, so a new column has to be added in all three places.
        r.text = FormatTable({"NAME", "PROJECT", "IP", "ADDRESS", "DOMAIN", "NUMBER", "CHANNELS"},
                             {false, false, false, false, true, true, false}, rows);
        r.text += std::to_string(stations.size()) + " station" + (stations.size() == 1 ? "" : "s") +
                  " in " + (path.empty() ? std::string("the default plant") : path) + "\n";
        return Succeed(s, "plant list", r);
      };
    });
  }
  {
    auto& codes = ctx.Keep<std::vector<std::string>>();
    auto& all = ctx.Keep<bool>();
    auto& family_name = ctx.Keep<std::string>();
    CLI::App* sub = app.add_subcommand("explain", "explain result codes by the master table");
    // The first two examples in the help are one value: 0x20507005 is 542142469 in decimal.
    sub->add_option("CODE", codes,
                    "result code or its name: 0x20507005, 542142469, -1, VRLERR_KESHCTRL_NODEST "
                    "...");
    sub->add_flag("--all", all, "every code of the master table, with its meaning");
    sub->add_option("--family", family_name,
                    "read the codes as the commands of this family return them: start, stop, "
                    "status, offline, online, info, errorlog, custom")
        ->check(CLI::IsMember(
            {"start", "stop", "status", "offline", "online", "info", "errorlog", "custom"}));
    sub->callback([&ctx, &codes, &all, &family_name] {
      ctx.action = [&](Session& s) {
        // Without this test an empty request would succeed with an empty list.
        if (codes.empty() && !all) {
          throw UsageError{
              "give a CODE (a number or a name such as VRLERR_KESHCTRL_CONNECT), "
              "or --all for the whole table"};
        }
        // The parser has already limited the name to the listed families; a name that FamilyByName
        // still does not know falls back to kAny, the same as no --family.
        const Family family =
            family_name.empty() ? Family::kAny : FamilyByName(family_name).value_or(Family::kAny);
        std::vector<uint32_t> values;
        // With --all the table's values come first and any codes given by hand follow, so a code
        // can appear twice.
        if (all) {
          for (const ResultCodeInfo& row : ResultCodeTable()) values.push_back(row.value);
        }
        // All codes are parsed before the first one is explained, so one bad code stops the
        // command without a partial answer.
        for (const auto& text : codes) {
          auto code = ParseCode(text);
          if (!code) {
            std::string msg = "not a result code: '" + text + "'";
            // The suggestion is added only when similar names were found; the hint about --all is
            // given either way.
            if (std::vector<std::string> near = NearestCodeNames(text); !near.empty()) {
              std::string list;
              for (const auto& n : near) list += (list.empty() ? "" : ", ") + n;
              msg += "; did you mean " + list + "?";
            }
            throw UsageError{msg + " ('keshctl explain --all' lists the codes)"};
          }
          values.push_back(*code);
        }
        Reply r;
        Json list = Json::MakeArray();
        std::vector<std::vector<std::string>> rows;
        if (!family_name.empty()) r.data.Set("family", family_name);
        for (const uint32_t value : values) {
          const uint32_t* code = &value;
          Explanation e = Explain(*code, family);
          // Station error codes of the error log also have a detail text.
          std::string detail;
          // The range fits in 16 bits, so the cast below loses nothing. The address test covers a
          // library that does not provide this function at run time. With --all the lookup is left
          // out, even for codes also given by hand.
          if (!all && *code >= 0xE501 && *code <= 0xE5FF && &VRLGetKeshErrorDetails != nullptr) {
            // One byte longer than the 128 that FieldText is told to read, and zeroed before the
            // call.
            char buf[129] = {};
            s.Call("VRLGetKeshErrorDetails", Progress::None(),
                   [&] { return VRLGetKeshErrorDetails(static_cast<uint16_t>(*code), buf); });
            detail = FieldText(buf, 128);
          }
          char hex[16];
          std::snprintf(hex, sizeof hex, "0x%08x", *code);
          Json j = Json::MakeObject();
          j.Set("value", *code);
          j.Set("hex", std::string(hex));
          j.Set("name", e.name);
          j.Set("family", e.family);
          j.Set("meaning", e.meaning);
          Json notes = Json::MakeArray();
          for (const auto& n : e.notes) notes.Push(n);
          j.Set("notes", std::move(notes));
          if (!detail.empty()) SetText(j, "detail", detail);
          list.Push(std::move(j));
          // The one-line table form is for --all alone. If codes were given too, every value gets
          // the long form below, rows stays empty and the table does not replace r.text.
          if (all && codes.empty()) {
            rows.push_back({hex, e.name, Utf8ToLocale(e.meaning)});
            continue;
          }
          // When the name is merely the hex text again, it is printed once.
          std::string line =
              std::string(hex) + (e.name != hex ? "  " + e.name : "") + "\n    " + e.meaning + "\n";
          for (const auto& n : e.notes) line += "    also: " + n + "\n";
          r.text += Utf8ToLocale(line);
          // The detail is CP932 while the rest of the entry is UTF-8, so it is converted
          // separately and not joined to line.
          if (!detail.empty()) r.text += "    detail text:" + Cp932ToLocale(detail) + "\n";
        }
        // The whole table: one line a code (the JSON has the notes too).
        if (!rows.empty())
          r.text = FormatTable({"CODE", "NAME", "MEANING"}, {false, false, false}, rows);
        r.data.Set("codes", std::move(list));
        return Succeed(s, "explain", r);
      };
    });
  }
  {
    auto& hex = ctx.Keep<std::vector<std::string>>();
    // The value is set to "auto" before the option is registered, because capture_default_str
    // takes the default for the help from the variable's current content.
    auto& as = ctx.Keep<std::string>();
    auto& pcap = ctx.Keep<PcapDecodeOptions>();
    as = "auto";
    CLI::App* sub = app.add_subcommand(
        "decode",
        "decode a captured management frame or bus message given in hex (or on standard input), "
        "or every management exchange of a capture file (--pcap)");
    sub->add_option("HEX", hex,
                    "bytes in hex; spaces, ':' and '0x' prefixes are allowed; '-' reads stdin");
    sub->add_option("--as", as,
                    "what the bytes are: auto, mng (management frame), bus (bus message), "
                    "recv (bus receive buffer)")
        ->check(CLI::IsMember({"auto", "mng", "bus", "recv"}))
        ->capture_default_str();
    // The pointer is kept so that the options below can require --pcap. HEX and --as must be
    // registered before this one, since excludes looks them up by name.
    CLI::Option* pcap_file =
        sub->add_option("--pcap", pcap.path,
                        "capture file (pcap or pcapng, from tcpdump, dumpcap, Wireshark): every "
                        "management exchange in it, request and answer, then a summary")
            ->check(CLI::ExistingFile)
            ->excludes("HEX")
            ->excludes("--as");
    sub->add_flag("--json-lines", pcap.json_lines,
                  "with --pcap: one JSON object per exchange, break and transfer, then the summary")
        ->needs(pcap_file);
    sub->add_option("--port", pcap.ports,
                    "with --pcap: TCP port of the management service (default 20184; repeatable)")
        ->needs(pcap_file)
        ->check(CLI::Range(1, 65535));
    // The switch is stored the other way round, as hex = false, so it needs a function instead of
    // a plain bound flag.
    sub->add_flag_function(
           "--no-hex", [&pcap](int64_t) { pcap.hex = false; },
           "with --pcap: the frames' header lines without their parameter bytes in hex")
        ->needs(pcap_file);
    sub->callback([&ctx, &hex, &as, &pcap] {
      ctx.action = [&](Session& s) {
        // This has to come before the choice of input: with --pcap there is no HEX argument, and
        // the code below would then wait for standard input.
        if (!pcap.path.empty()) return RunPcapDecode(s, pcap);
        std::string text;
        // A "-" selects standard input only when it stands alone; among other arguments it is
        // passed on to ParseHex as text.
        bool from_stdin = hex.empty() || (hex.size() == 1 && hex[0] == "-");
        if (from_stdin) {
          text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        } else {
          // The arguments are joined with spaces, so bytes may be spread over several shell words.
          for (const auto& h : hex) text += h + " ";
        }
        auto bytes = ParseHex(text);
        if (!bytes) throw UsageError{"the input is not hexadecimal bytes"};
        Decoded d = Decode(*bytes, as);
        // An error means the bytes were too short for their kind and there are no fields to show.
        // Warnings, in contrast, are printed with the fields and the command still succeeds.
        if (!d.error.empty()) throw UsageError{d.error};
        Reply r;
        r.data.Set("kind", d.kind);
        r.data.Set("length", static_cast<uint64_t>(bytes->size()));
        Json fields = Json::MakeArray();
        std::vector<std::vector<std::string>> rows;
        for (const auto& f : d.fields) {
          Json jf = Json::MakeObject();
          jf.Set("offset", static_cast<uint64_t>(f.offset));
          jf.Set("size", static_cast<uint64_t>(f.size));
          jf.Set("name", f.name);
          // Text fields carry raw captured bytes, so they go through SetText here and a CP932
          // conversion in the table. Other values are already formatted, which makes numbers
          // strings in the JSON as well.
          if (f.is_text) {
            SetText(jf, "value", f.value);
          } else {
            jf.Set("value", f.value);
          }
          if (!f.note.empty()) jf.Set("note", f.note);
          fields.Push(std::move(jf));
          char off[16];
          std::snprintf(off, sizeof off, "0x%04zx", f.offset);
          rows.push_back({off, std::to_string(f.size), f.name,
                          f.is_text ? "\"" + Cp932ToLocale(f.value) + "\"" : f.value,
                          Utf8ToLocale(f.note)});
        }
        r.data.Set("fields", std::move(fields));
        r.text = d.kind + ", " + std::to_string(bytes->size()) + " bytes\n" +
                 FormatTable({"OFFSET", "SIZE", "FIELD", "VALUE", "NOTE"},
                             {false, true, false, false, false}, rows);
        for (const auto& w : d.warnings) r.text += "warning: " + Utf8ToLocale(w) + "\n";
        Json warnings = Json::MakeArray();
        for (const auto& w : d.warnings) warnings.Push(w);
        r.data.Set("warnings", std::move(warnings));
        return Succeed(s, "decode", r);
      };
    });
  }
}

}  // namespace vrl::cli
