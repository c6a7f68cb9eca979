// The service's bounded notes (checked names, check refusals): a full set
// drops the note put longest ago, whatever its key; a note put again counts
// as new; a note is taken once.
#include "service/bounded_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::service {
namespace {

TEST(BoundedNotes, AFullSetDropsTheOldestNoteNotTheSmallestKey) {
  struct Case {
    const char* what;
    std::vector<int> puts;  // keys, in order; each note is "n<key>"
    std::vector<int> kept;
    std::vector<int> gone;
  } cases[] = {
      {"put in falling key order", {30, 20, 10, 40}, {20, 10, 40}, {30}},
      {"put in rising key order", {10, 20, 30, 5}, {20, 30, 5}, {10}},
      {"a key put again is the newest", {30, 20, 10, 30, 40}, {10, 30, 40}, {20}},
      {"a key put again into a full set drops nothing", {30, 20, 10, 20}, {30, 20, 10}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoundedNotes<int, std::string> notes(3);
    for (int key : c.puts) notes.Put(key, "n" + std::to_string(key));
    for (int key : c.gone) EXPECT_FALSE(notes.Take(key).has_value()) << key;
    for (int key : c.kept) EXPECT_EQ(notes.Take(key).value_or(""), "n" + std::to_string(key));
    for (int key : c.kept) EXPECT_FALSE(notes.Take(key).has_value()) << "taken twice: " << key;
  }
}

}  // namespace
}  // namespace tarn::service
