// Header values built from Telegram's data (file names, MIME types) must stay one header.
#include "media/header_values.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

bool breaks_header(const std::string& value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

struct DispositionCase {
  std::string file_name;
  std::string expected;
};

class ContentDispositionTest : public testing::TestWithParam<DispositionCase> {};

TEST_P(ContentDispositionTest, QuotesTheNameSafely) {
  const auto header = media::content_disposition(GetParam().file_name);
  EXPECT_EQ(header, GetParam().expected);
  EXPECT_FALSE(breaks_header(header));
}

INSTANTIATE_TEST_SUITE_P(
    FileNames, ContentDispositionTest,
    testing::Values(DispositionCase{"clip.mp4", "inline; filename=\"clip.mp4\""},
                    DispositionCase{"a\"b\\c.mp4", "inline; filename=\"a\\\"b\\\\c.mp4\""},
                    DispositionCase{"x.mp4\r\nSet-Cookie: a=b", "inline; filename=\"x.mp4__Set-Cookie: a=b\""},
                    DispositionCase{std::string("nul\0.mp4", 8), "inline; filename=\"nul_.mp4\""},
                    DispositionCase{"片\r\n.mp4", "inline; filename=\"___.mp4\"; filename*=UTF-8''%E7%89%87__.mp4"},
                    // Bidirectional controls go: "clip\u202egpj.exe" would show as "clipexe.jpg".
                    DispositionCase{"clip\u202egpj.exe", "inline; filename=\"clipgpj.exe\""},
                    DispositionCase{"\u2066片\u2069.mp4", "inline; filename=\"_.mp4\"; filename*=UTF-8''%E7%89%87.mp4"},
                    // Bytes that are not UTF-8 are U+FFFD.
                    DispositionCase{"a\xff.mp4", "inline; filename=\"a_.mp4\"; filename*=UTF-8''a%EF%BF%BD.mp4"}));

TEST(ContentDisposition, CutsALongNameAndKeepsItsExtension) {
  const struct {
    std::string name;
    std::string kept;
  } cases[] = {
      {std::string(70000, 'a') + ".mp4", std::string(196, 'a') + ".mp4"},
      {std::string(70000, 'a'), std::string(200, 'a')},
      // An "extension" too long to be one is cut with the rest.
      {"a." + std::string(300, 'b'), "a." + std::string(198, 'b')},
      {std::string(200, 'a'), std::string(200, 'a')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(media::content_disposition(c.name), "inline; filename=\"" + c.kept + "\"") << c.name.size();
  // Characters, not bytes: of 300 CJK characters 196 stay, and the extension.
  std::string cjk;
  std::string encoded;
  for (int i = 0; i < 300; ++i) cjk += "片";
  for (int i = 0; i < 196; ++i) encoded += "%E7%89%87";
  EXPECT_EQ(media::content_disposition(cjk + ".mkv"),
            "inline; filename=\"" + std::string(196, '_') + ".mkv\"; filename*=UTF-8''" + encoded + ".mkv");
}

struct ContentTypeCase {
  std::string mime_type;
  std::string expected;
};

class MediaContentTypeTest : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(MediaContentTypeTest, KeepsOnlyPrintableMediaTypes) {
  EXPECT_EQ(media::media_content_type(GetParam().mime_type), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    MimeTypes, MediaContentTypeTest,
    testing::Values(ContentTypeCase{"video/mp4", "video/mp4"}, ContentTypeCase{"Video/MP4", "video/mp4"},
                    ContentTypeCase{"audio/ogg", "audio/ogg"}, ContentTypeCase{"image/webp", "image/webp"},
                    // Types a browser renders as a page of tgate's origin, script and all.
                    ContentTypeCase{"text/html", "application/octet-stream"},
                    ContentTypeCase{"image/svg+xml", "application/octet-stream"},
                    ContentTypeCase{"IMAGE/SVG+XML; charset=utf-8", "application/octet-stream"},
                    ContentTypeCase{"application/xhtml+xml", "application/octet-stream"},
                    ContentTypeCase{"application/pdf", "application/octet-stream"},
                    ContentTypeCase{"video/mp4, text/html", "application/octet-stream"},
                    ContentTypeCase{"video/", "application/octet-stream"},
                    ContentTypeCase{"video", "application/octet-stream"},
                    // Only a type tgate has read whole goes out, rebuilt without parameters: a
                    // list, a quote or a stray piece is not one (browsers take the last type
                    // of a list, and a quoted value can hide a list).
                    ContentTypeCase{"video/mp4;a=b, text/html", "application/octet-stream"},
                    ContentTypeCase{"video/mp4; a=\", text/html\"", "application/octet-stream"},
                    ContentTypeCase{"video/x-matroska; codecs=\"avc1\"", "application/octet-stream"},
                    ContentTypeCase{"video/mp4; a", "application/octet-stream"},
                    ContentTypeCase{"video/mp4; a=b c", "application/octet-stream"},
                    ContentTypeCase{"video/mp4 x", "application/octet-stream"},
                    ContentTypeCase{"video/mp4; codecs=avc1 ; profiles=isom", "video/mp4"},
                    ContentTypeCase{" video/mp4 ;", "video/mp4"}, ContentTypeCase{"", "application/octet-stream"},
                    ContentTypeCase{"video/mp4\r\nX-Injected: 1", "application/octet-stream"},
                    ContentTypeCase{"video/mp4\n", "application/octet-stream"},
                    ContentTypeCase{"video/mp4\x7f", "application/octet-stream"},
                    ContentTypeCase{"video/\xe8\xa7\x86\xe9\xa2\x91", "application/octet-stream"}));

// /api/v1/file: media inline with their type; anything else only as an attachment, with
// its own type unless a browser would run it.
struct FileTypeCase {
  std::string mime_type;
  std::string content_type;
  media::Disposition disposition;
};

class FileTypeTest : public testing::TestWithParam<FileTypeCase> {};

TEST_P(FileTypeTest, ShowsOnlyMediaInline) {
  const auto type = media::file_type(GetParam().mime_type);
  EXPECT_EQ(type.content_type, GetParam().content_type);
  EXPECT_EQ(type.disposition, GetParam().disposition);
}

constexpr auto shown = media::Disposition::shown_inline;
constexpr auto saved = media::Disposition::attachment;

INSTANTIATE_TEST_SUITE_P(
    MimeTypes, FileTypeTest,
    testing::Values(FileTypeCase{"video/mp4", "video/mp4", shown}, FileTypeCase{"image/jpeg", "image/jpeg", shown},
                    FileTypeCase{"audio/mpeg", "audio/mpeg", shown},
                    FileTypeCase{"application/pdf", "application/pdf", saved},
                    FileTypeCase{"application/zip", "application/zip", saved},
                    FileTypeCase{"text/plain; charset=utf-8", "text/plain; charset=utf-8", saved},
                    FileTypeCase{"Text/Plain; format=flowed; CHARSET=UTF-8", "text/plain; charset=utf-8", saved},
                    FileTypeCase{"application/pdf, text/html", "application/octet-stream", saved},
                    FileTypeCase{"application/pdf; name=\"a,b\"", "application/octet-stream", saved},
                    FileTypeCase{"application/x-tgsticker", "application/x-tgsticker", saved},
                    FileTypeCase{"text/html", "application/octet-stream", saved},
                    FileTypeCase{"TEXT/HTML; charset=utf-8", "application/octet-stream", saved},
                    FileTypeCase{"image/svg+xml", "application/octet-stream", saved},
                    FileTypeCase{"application/xml", "application/octet-stream", saved},
                    FileTypeCase{"text/javascript", "application/octet-stream", saved},
                    FileTypeCase{"multipart/mixed; boundary=x", "application/octet-stream", saved},
                    FileTypeCase{"application/pdf\r\nX-Injected: 1", "application/octet-stream", saved},
                    FileTypeCase{"", "application/octet-stream", saved}));

TEST(ContentDisposition, SaysAttachmentWhenAsked) {
  EXPECT_EQ(media::content_disposition("a.pdf", saved), "attachment; filename=\"a.pdf\"");
  EXPECT_EQ(media::content_disposition("a.mp4"), "inline; filename=\"a.mp4\"");
}

}  // namespace
