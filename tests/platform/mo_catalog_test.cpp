#include "app/platform/mo_catalog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/mo_writer.h"
#include "tests/support/temporary_directory.h"

namespace vz {
namespace {

const std::vector<std::pair<std::string, std::string>> kEntries = {
    {"", "Content-Type: text/plain; charset=UTF-8\n"},
    {"connect", "Verbinden"},
    {"quit", "Beenden"},
    {"untranslated", ""},
    {std::string("file\0files", 10), std::string("Datei\0Dateien", 13)},
    {std::string("menu\x04quit", 9), "Programm beenden"},
};

void putWord(std::string& file, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST(MOCatalogTest, FindsTranslationsInBothByteOrders) {
  for (const bool bigEndian : {false, true}) {
    const std::string file = makeMOFile(kEntries, bigEndian);
    const auto catalog = MOCatalog::parse(file);
    ASSERT_TRUE(catalog) << "big endian " << bigEndian;
    EXPECT_EQ(catalog->size(), kEntries.size());
    EXPECT_EQ(catalog->find("connect"), "Verbinden");
    EXPECT_EQ(catalog->find("quit"), "Beenden");
    EXPECT_EQ(catalog->find("file"), "Datei");  // the singular of a plural entry
    EXPECT_EQ(catalog->find("missing"), std::nullopt);
    EXPECT_EQ(catalog->find(""), std::nullopt);              // the header is no text
    EXPECT_EQ(catalog->find("untranslated"), std::nullopt);  // an empty translation is none
    EXPECT_EQ(catalog->find("Connect"), std::nullopt);
    EXPECT_EQ(catalog->find("menu"), std::nullopt);  // a message with context needs the context
  }
}

TEST(MOCatalogTest, AcceptsAnEmptyCatalogue) {
  const auto catalog = MOCatalog::parse(makeMOFile({}));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->size(), 0u);
}

TEST(MOCatalogTest, EveryTruncationIsRefused) {
  const std::string file = makeMOFile({{"connect", "Verbinden"}, {"quit", "Beenden"}});
  // Any prefix cuts through the header, a table or a string with its NUL.
  for (std::size_t size = 0; size < file.size(); ++size) {
    EXPECT_FALSE(MOCatalog::parse(std::string_view(file).substr(0, size))) << size;
  }
}

TEST(MOCatalogTest, DamagedHeadersAndOffsetsAreRefused) {
  const std::string good = makeMOFile({{"connect", "Verbinden"}, {"quit", "Beenden"}});
  // Header words: 0 magic, 1 revision, 2 count, 3 originals, 4 translations, 5 hash size,
  // 6 hash offset; the originals table starts at 28, the translations table at 44.
  struct Row {
    const char* name;
    std::size_t at;
    std::uint32_t value;
  };
  const Row rows[] = {
      {"wrong magic", 0, 0x950412df},
      {"major revision 2", 4, 0x00020000},
      {"count past the end", 8, 0x20000000},
      {"count overflowing 32 bits", 8, 0xffffffff},
      {"originals table past the end", 12, static_cast<std::uint32_t>(good.size())},
      {"translations table offset wraps", 16, 0xfffffff8},
      {"hash table past the end", 20, 1000},
      {"string offset past the end", 32, static_cast<std::uint32_t>(good.size())},
      {"string offset wraps with its length", 32, 0xfffffffe},
      {"string length past the end", 28, 1000},
      {"string without its NUL", 28, 8},
      {"translation length wraps", 44, 0xffffffff},
  };
  for (const Row& row : rows) {
    std::string file = good;
    putWord(file, row.at, row.value);
    EXPECT_FALSE(MOCatalog::parse(file)) << row.name;
  }
  // A damaged entry makes the whole table unreadable, not just that entry.
  std::string file = good;
  putWord(file, 52, 1000);  // the second translation's length
  EXPECT_FALSE(MOCatalog::parse(file));
}

TEST(MOCatalogTest, MinorRevisionsAreAccepted) {
  std::string file = makeMOFile({{"connect", "Verbinden"}});
  putWord(file, 4, 0x00010001);
  const auto catalog = MOCatalog::parse(file);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->find("connect"), "Verbinden");
}

TEST(MOCatalogTest, ReadsWhatMsgfmtWritesInBothByteOrders) {
  for (const char* name : {"little.mo", "big.mo"}) {
    const std::string file = readTestFile(std::filesystem::path(VZ_SOURCE_DIR) / "fuzz" / "corpus" /
                                          "mo_catalog" / name);
    const auto catalog = MOCatalog::parse(file);
    ASSERT_TRUE(catalog) << name;
    EXPECT_EQ(catalog->find("connect"), "Verbinden") << name;
    EXPECT_EQ(catalog->find("file"), "Datei") << name;
    EXPECT_EQ(catalog->find("a"), std::nullopt) << name;  // only under its context
  }
}

}  // namespace
}  // namespace vz
