// Custom programs on the local file system: find a built DLL, read its
// version texts, install its development folder into a project tree.
#include <ctime>

#include "cli/app.h"
#include "cli/exports.h"
#include "platform/host_rules.h"

namespace vrl::cli {
namespace {

// Registers the custom subcommands and, for the one chosen on the command line, calls the matching
// library export and turns its result into a Reply. Parsing runs no library code: a subcommand's
// callback stores a closure in ctx.action, which later runs with a Session. Each closure makes its
// call through Session::Call, returns Fail on a nonzero code, and otherwise fills r.data with
// fields and r.text with a readable line before it returns Succeed.
constexpr size_t kPathBytes = kMaxPath;
// The output buffers below have one byte more than these sizes and start zeroed, so a text that
// fills its whole field is still followed by a NUL.
constexpr size_t kVersionBytes = 16;
constexpr size_t kCommentBytes = 80;
// A file time as ISO 8601 UTC text, or empty when it is before 1970.
std::string FileTimeText(const VRLFileTime& ft) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 bits is undefined.
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  uint64_t unix_seconds = 0;
  if (!UnixFromFileTime(t, &unix_seconds)) return {};
  time_t secs = static_cast<time_t>(unix_seconds);
  // gmtime_r keeps the result in UTC whatever the local time zone, which the fixed Z in the format
  // depends on.
  struct tm tm;
  if (gmtime_r(&secs, &tm) == nullptr) return {};
  // The text takes 20 characters for a four-digit year, plus the NUL.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Names the four bits tested here and ignores the others. Each word brings a trailing space and
// the last one is removed, so 0x21 gives "read-only archive" and 0x80 gives an empty text.
std::string AttributeText(uint32_t a) {
  std::string s;
  if (a & 0x01) s += "read-only ";
  if (a & 0x02) s += "hidden ";
  if (a & 0x10) s += "directory ";
  if (a & 0x20) s += "archive ";
  if (!s.empty()) s.pop_back();
  return s;
}

}  // namespace

// The option values live in storage from ctx.Keep because the closures hold references to them and
// run after this function has returned. A plain local in their place would be gone by then.
void AddCustomCommands(CLI::App& app, Context& ctx) {
  CLI::App* custom =
      app.add_subcommand("custom", "custom programs: find, describe and install them");
  // The bare "custom" is a usage error: exactly one subcommand has to follow.
  custom->require_subcommand(1);
  {
    auto& folder = ctx.Keep<std::string>();
    auto& program = ctx.Keep<std::string>();
    CLI::App* sub = custom->add_subcommand("find", "find the built DLL FOLDER/Release/PROGRAM.dll");
    sub->add_option("FOLDER", folder,
                    "the program's development folder (its build output is in Release)")
        ->required();
    sub->add_option("PROGRAM", program, "program name (at most 16 characters)")->required();
    sub->callback([&ctx, &folder, &program] {
      ctx.action = [&](Session& s) {
        auto* fn = VRL_EXPORT(CheckCustomProg);
        char path[kPathBytes + 1] = {};
        VRLFindData fd{};
        // path and fd are filled through pointers during the call and are read after the code has
        // proved to be 0.
        uint32_t rc = s.Call("CheckCustomProg", Progress::None(),
                             [&] { return fn(folder.c_str(), program.c_str(), path, &fd); });
        if (rc) return Fail(s, "custom find", "CheckCustomProg", rc);
        Reply r;
        std::string p = FieldText(path, kPathBytes);
        SetText(r.data, "path", p);
        // Joins the two 32-bit halves into one size: high 1 and low 0 stand for 4294967296 bytes.
        r.data.Set("size", (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
        r.data.Set("last_write", FileTimeText(fd.ftLastWriteTime));
        r.data.Set("attributes", fd.dwFileAttributes);
        // The readable line passes the path through Cp932ToLocale, while SetText above gets the
        // bytes as the library returned them.
        r.text = Cp932ToLocale(p) + "  " + std::to_string(fd.nFileSizeLow) + " bytes  " +
                 FileTimeText(fd.ftLastWriteTime) + "  " + AttributeText(fd.dwFileAttributes);
        return Succeed(s, "custom find", r);
      };
    });
  }
  {
    auto& folder = ctx.Keep<std::string>();
    auto& program = ctx.Keep<std::string>();
    CLI::App* sub = custom->add_subcommand(
        "info", "the size, time and version texts of a custom program's DLL");
    sub->add_option("FOLDER", folder,
                    "the program's development folder (its build output is in Release)")
        ->required();
    sub->add_option("PROGRAM", program, "program name (at most 16 characters)")->required();
    sub->callback([&ctx, &folder, &program] {
      ctx.action = [&](Session& s) {
        auto* fn = VRL_EXPORT(VRLKESHGetCustomInfo);
        char version[kVersionBytes + 1] = {};
        char comment[kCommentBytes + 1] = {};
        uint32_t size = 0;
        VRLFileTime ft{};
        uint32_t rc = s.Call("VRLKESHGetCustomInfo", Progress::None(), [&] {
          return fn("", "", folder.c_str(), program.c_str(), version, comment, &size, &ft);
        });
        if (rc) return Fail(s, "custom info", "VRLKESHGetCustomInfo", rc);
        // FieldText is given the field size, not the buffer size, so the extra NUL byte does not
        // count as text.
        std::string v = FieldText(version, kVersionBytes), c = FieldText(comment, kCommentBytes);
        Reply r;
        SetText(r.data, "program", program);
        SetText(r.data, "version", v);
        SetText(r.data, "comment", c);
        r.data.Set("size", size);
        r.data.Set("last_write", FileTimeText(ft));
        // "(none)" stands in for an empty version or comment in the readable text alone; r.data
        // keeps the empty string, so scripts can tell it from a real text.
        r.text = "program  " + Cp932ToLocale(program) + "\nversion  " +
                 (v.empty() ? std::string("(none)") : Cp932ToLocale(v)) + "\ncomment  " +
                 (c.empty() ? std::string("(none)") : Cp932ToLocale(c)) + "\nsize     " +
                 std::to_string(size) + " bytes\nmodified " + FileTimeText(ft);
        return Succeed(s, "custom info", r);
      };
    });
  }
  {
    auto& folder = ctx.Keep<std::string>();
    auto& program = ctx.Keep<std::string>();
    auto& dest = ctx.Keep<std::string>();
    CLI::App* sub = custom->add_subcommand(
        "install", "copy a built program's development folder into DEST/PROGRAM (DEST must exist)");
    sub->add_option("FOLDER", folder,
                    "the program's development folder (its build output is in Release)")
        ->required();
    sub->add_option("PROGRAM", program, "program name (at most 16 characters)")->required();
    sub->add_option("DEST", dest, "destination folder, e.g. the project's custom program folder")
        ->required();
    sub->callback([&ctx, &folder, &program, &dest] {
      ctx.action = [&](Session& s) {
        auto* fn = VRL_EXPORT(VRLKESHEntryCustom);
        // Commands that copy pass Progress::Wait, unlike find, info and mkdir, which pass
        // Progress::None.
        uint32_t rc = s.Call("VRLKESHEntryCustom", Progress::Wait("the copy", 0), [&] {
          return fn("", "", folder.c_str(), program.c_str(), dest.c_str());
        });
        if (rc) return Fail(s, "custom install", "VRLKESHEntryCustom", rc);
        Reply r;
        SetText(r.data, "program", program);
        SetText(r.data, "destination", dest);
        r.text = "installed " + Cp932ToLocale(program) + " into " + Cp932ToLocale(dest);
        return Succeed(s, "custom install", r);
      };
    });
  }
  {
    auto& src = ctx.Keep<std::string>();
    auto& dst = ctx.Keep<std::string>();
    auto& sub_path = ctx.Keep<std::string>();
    CLI::App* sub = custom->add_subcommand(
        "copy",
        "copy a folder tree as an installation does (skips Debug folders, .obj and .pch files)");
    sub->add_option("SOURCE", src, "source root")->required();
    sub->add_option("DEST", dst, "destination root")->required();
    sub->add_option("SUBPATH", sub_path, "relative sub-path below both roots");
    sub->callback([&ctx, &src, &dst, &sub_path] {
      ctx.action = [&](Session& s) {
        auto* fn = VRL_EXPORT(EntryCopy);
        uint32_t rc = s.Call("EntryCopy", Progress::Wait("the copy", 0), [&] {
          // SUBPATH is optional and stays empty when left out. The export then gets a null pointer
          // instead of an empty string, and an explicitly empty argument is treated the same way.
          return fn(src.c_str(), dst.c_str(), sub_path.empty() ? nullptr : sub_path.c_str());
        });
        if (rc) return Fail(s, "custom copy", "EntryCopy", rc);
        Reply r;
        SetText(r.data, "source", src);
        SetText(r.data, "destination", dst);
        r.text = "copied " + Cp932ToLocale(src) + " to " + Cp932ToLocale(dst);
        return Succeed(s, "custom copy", r);
      };
    });
  }
  {
    auto& path = ctx.Keep<std::string>();
    auto& parents = ctx.Keep<bool>();
    CLI::App* sub = custom->add_subcommand("mkdir", "create a directory as an installation does");
    sub->add_option("PATH", path, "directory to create")->required();
    sub->add_flag("-p,--parents", parents, "create missing parent directories too");
    sub->callback([&ctx, &path, &parents] {
      ctx.action = [&](Session& s) {
        auto* fn = VRL_EXPORT(MakeDirectory);
        // The flag reaches the export as an integer, 1 with -p and 0 without.
        uint32_t rc = s.Call("MakeDirectory", Progress::None(),
                             [&] { return fn(path.c_str(), parents ? 1 : 0); });
        if (rc) return Fail(s, "custom mkdir", "MakeDirectory", rc);
        Reply r;
        SetText(r.data, "path", path);
        r.text = "directory " + Cp932ToLocale(path) + " is there";
        return Succeed(s, "custom mkdir", r);
      };
    });
  }
}

}  // namespace vrl::cli
