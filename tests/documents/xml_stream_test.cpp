/*
 * Checks a pull parser that reads XML from a callback and hands out one event at a time: start,
 * text, end and done, or an error. The first test turns the events into text and compares them for
 * several chunk sizes, and the others check the limits on depth, attributes and text, and the
 * passing on of source errors. What the stream says about name, attributes and text is read before
 * the next call to next().
 */
#include "documents/xml_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace halvet {
namespace {

// The events of `xml` as one line each ("+name a=b", "-name", "'text'"), read through a
// source that gives `piece` bytes a call, or the error that ended the read.
std::string xml_stream_events(const std::string& xml, std::size_t piece) {
  // Shared with the source by reference, so it must outlive the stream. Once it reaches the end,
  // the source returns 0 bytes, which means the end of the input.
  std::size_t at = 0;
  XmlStream stream([&](char* buffer, std::size_t size) -> Result<std::size_t> {
    const std::size_t n = std::min({size, piece, xml.size() - at});
    std::memcpy(buffer, xml.data() + at, n);
    at += n;
    return n;
  });
  std::string out;
  std::string text;
  for (;;) {
    auto event = stream.next();
    // Text gathered but not yet written is left out here, so an unfinished CDATA section gives the
    // same result whether or not part of it had been delivered.
    if (!event) return out + "error: " + event.error();
    if (*event == XmlStream::Event::text) {
      // One run of text may arrive as several events, split differently for each chunk size.
      // Joining them until the next other event makes the results comparable.
      text += stream.text();
      continue;
    }
    if (!text.empty()) out += "'" + text + "'\n";
    text.clear();
    if (*event == XmlStream::Event::done) return out;
    if (*event == XmlStream::Event::start) {
      out += "+" + std::string(stream.name()) + "@" + std::to_string(stream.depth());
      for (const auto& [key, value] : stream.attributes()) out += " " + key + "=" + value;
      out += "\n";
    } else {
      // End events show the name without its prefix, so "+x:c@1" is closed by "-c".
      out += "-" + std::string(stream.local_name()) + "\n";
    }
  }
}

TEST(XmlStream, EventsAreTheSameHoweverTheBytesArrive) {
  // Among the rules held here: line breaks and tabs in attribute values become spaces, CRLF and
  // lone CR in text become one line feed, and entities declared in the DOCTYPE stay unexpanded.
  const struct {
    std::string xml;
    const char* events;
  } cases[] = {
      {R"(<?xml version="1.0"?><a x="1" y='&lt;2&gt;'><b/>t&amp;u</a>)", "+a@1 x=1 y=<2>\n+b@2\n-b\n't&u'\n-a\n"},
      {"<x:c r=\"A1\"><x:v>4&#x31;&#50;</x:v></x:c>", "+x:c@1 r=A1\n+x:v@2\n'412'\n-v\n-c\n"},
      {"<a><!-- </a> --><![CDATA[<b>]]]></a>", "+a@1\n'<b>]'\n-a\n"},
      {"<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;&bogus</a>", "+a@1\n'&e;&bogus'\n-a\n"},
      {"<a v=\"l1\r\nl2\tx\">r\r\ns\rt</a>", "+a@1 v=l1 l2 x\n'r\ns\nt'\n-a\n"},
      {"<a><b></a>", "+a@1\n+b@2\nerror: XML error: mismatched end tag </a>"},
      {"<a><b>", "+a@1\n+b@2\nerror: XML error: unexpected end of document inside <b>"},
      {"<a x=1/>", "error: XML error: unquoted attribute value"},
      {"<a><![CDATA[open", "+a@1\nerror: XML error: unterminated CDATA section"},
      {"\xEF\xBB\xBF <a/> ", "+a@1\n-a\n"},
      {std::string("\0\0<a/>", 6), "error: XML error: text outside the root element"},
      {"<a/>junk", "+a@1\n-a\nerror: XML error: text outside the root element"},
  };
  for (const auto& c : cases) {
    // One byte at a time splits every tag, reference and CRLF pair between calls; 4096 delivers
    // each case in a single call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      EXPECT_EQ(xml_stream_events(c.xml, piece), c.events) << c.xml << " in pieces of " << piece;
    }
  }
}

TEST(XmlStream, LimitsHoldWithoutHoldingTheInput) {
  // Nesting past the depth limit ends the read instead of growing a stack.
  std::string deep;
  // The "<=" opens one element more than the limit allows.
  for (std::size_t i = 0; i <= XmlStream::kMaxDepth; ++i) deep += "<r>";
  const std::string deep_events = xml_stream_events(deep, 4096);
  EXPECT_NE(deep_events.find("error: XML error: elements nested deeper than"), std::string::npos);
  // Attributes past the kept number are read and dropped; a long text arrives in pieces.
  std::string wide = "<a";
  // Depends on kMaxAttributes being below 100, so that k99 falls among the dropped ones.
  for (int i = 0; i < 100; ++i) wide += " k" + std::to_string(i) + "=\"v\"";
  wide += ">" + std::string(3 * XmlStream::kTextPiece, 'x') + "</a>";
  std::size_t at = 0;
  XmlStream stream([&](char* buffer, std::size_t size) -> Result<std::size_t> {
    const std::size_t n = std::min(size, wide.size() - at);
    std::memcpy(buffer, wide.data() + at, n);
    at += n;
    return n;
  });
  ASSERT_EQ(stream.next().value(), XmlStream::Event::start);
  EXPECT_EQ(stream.attributes().size(), XmlStream::kMaxAttributes);
  EXPECT_EQ(stream.attribute("k0"), "v");
  // A dropped attribute looks the same as one that was never there: both give an empty value.
  EXPECT_EQ(stream.attribute("k99"), "");
  std::size_t pieces = 0, text = 0;
  for (auto event = stream.next(); event && *event == XmlStream::Event::text; event = stream.next()) {
    EXPECT_LE(stream.text().size(), XmlStream::kTextPiece);
    text += stream.text().size();
    ++pieces;
  }
  EXPECT_EQ(text, 3 * XmlStream::kTextPiece);
  // Follows from the bound on each piece: three times kTextPiece cannot arrive in fewer than three
  // events.
  EXPECT_GE(pieces, 3u);
}

TEST(XmlStream, ASourceErrorIsTheReadsError) {
  int calls = 0;
  // The first call delivers a complete tag, so the start event comes out before the second call
  // fails.
  XmlStream stream([&](char* buffer, std::size_t) -> Result<std::size_t> {
    if (calls++ > 0) return fail("part too large: x");
    std::memcpy(buffer, "<a>", 3);
    return 3;
  });
  ASSERT_EQ(stream.next().value(), XmlStream::Event::start);
  auto next = stream.next();
  ASSERT_FALSE(next);
  // The source's message comes through unchanged, without the "XML error: " that the parser puts
  // before its own.
  EXPECT_EQ(next.error(), "part too large: x");
}

}  // namespace
}  // namespace halvet
