// tarn-outbox: prints the messages the sandbox network has recorded in a
// service database.
//
//   tarn-outbox [--json] DATABASE
//   tarn-outbox --help
//
// Plain output is one line per message, tab-separated: id, sent_at (seconds
// since the epoch), social_type, uid, from, to, message, links. --json prints
// one JSON array of objects with those members. Exit status 0 on success, 1
// when the database cannot be read, 2 on a usage error.
#include <json/writer.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "service/store/outbox.h"
#include "service/store/store_engine.h"

namespace {

constexpr const char* kUsage = "Usage: tarn-outbox [--json] DATABASE\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

// What the manual page is made from (help2man).
int Help() {
  std::cout << kUsage
            << "Prints the messages the sandbox network recorded in the service database\n"
               "DATABASE (an SQLite file or a postgresql:// URI), oldest first.\n\n"
               "  --json    one JSON array of objects instead of lines\n"
               "  --help    this text\n\n"
               "Each line holds, tab-separated: id, sent_at (seconds since the epoch),\n"
               "social_type, uid, from, to, message, links; tabs, line ends and\n"
               "backslashes inside a field are written as \\t, \\n, \\r and \\\\.\n"
               "Exit status: 0 on success, 1 when the database cannot be read, 2 on a\n"
               "usage error.\n";
  return 0;
}

// Tabs and line ends inside a field would break the line format.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return Help();
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (argv[i][0] == '-' || !path.empty()) {
      return Usage();
    } else {
      path = argv[i];
    }
  }
  if (path.empty()) return Usage();

  tarn::Result<std::shared_ptr<tarn::service::StoreEngine>> engine =
      tarn::service::OpenStoreEngine(path, false, {});
  if (!engine.ok()) {
    std::cerr << "tarn-outbox: " << engine.status().message() << "\n";
    return 1;
  }
  tarn::service::Outbox outbox(std::move(engine).value());
  tarn::Result<std::vector<tarn::service::OutboxMessage>> messages = outbox.List();
  if (!messages.ok()) {
    std::cerr << "tarn-outbox: " << path << ": cannot read the outbox\n";
    return 1;
  }
  if (json) {
    Json::Value all(Json::arrayValue);
    for (const auto& m : *messages) {
      Json::Value entry(Json::objectValue);
      entry["id"] = Json::Int64(m.id);
      entry["sent_at"] = Json::Int64(m.sent_at);
      entry["social_type"] = m.social_type;
      entry["uid"] = m.uid;
      entry["from"] = m.from;
      entry["to"] = m.to;
      entry["message"] = m.message;
      entry["links"] = m.links;
      all.append(std::move(entry));
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    std::cout << Json::writeString(writer, all) << "\n";
    return 0;
  }
  for (const auto& m : *messages) {
    std::cout << m.id << '\t' << m.sent_at << '\t' << OneLine(m.social_type) << '\t' << m.uid
              << '\t' << OneLine(m.from) << '\t' << OneLine(m.to) << '\t' << OneLine(m.message)
              << '\t' << OneLine(m.links) << '\n';
  }
  return std::cout.good() ? 0 : 1;
}
