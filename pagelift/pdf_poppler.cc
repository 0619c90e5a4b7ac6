/*
 * Wraps the poppler C++ library behind the opaque types of pdf.h, each PdfDocument or PdfPage
 * owning one poppler object that its deleter frees with the wrapper. A caller opens a document,
 * unlocks it when locked, loads pages by index and asks each page for its text, media box or a
 * gray rendering. Page text arrives as UTF-16 and is turned into UTF-8 here with ICU.
 */
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <unicode/ustring.h>

#include <cmath>

#include "pagelift/pdf.h"

namespace pagelift {

struct PdfDocument {
  std::unique_ptr<poppler::document> document;
};

struct PdfPage {
  std::unique_ptr<poppler::page> page;
};

// Defined here, where PdfDocument and PdfPage are complete, so the header's unique_ptr aliases
// work without those definitions.
void PdfDocumentClose::operator()(PdfDocument* document) const { delete document; }
void PdfPageClose::operator()(PdfPage* page) const { delete page; }

PdfDocumentPtr openPdf(const std::string& path) {
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  if (!document) return nullptr;
  return PdfDocumentPtr(new PdfDocument{std::move(document)});
}

bool isLocked(const PdfDocument& document) { return document.document->is_locked(); }

bool unlock(PdfDocument& document, const std::string& password) {
  // The one password is tried as both owner and user password; success is read from the lock state
  // afterwards.
  document.document->unlock(password, password);
  return !document.document->is_locked();
}

int pageCount(const PdfDocument& document) { return document.document->pages(); }

PdfPagePtr loadPage(const PdfDocument& document, int index) {
  std::unique_ptr<poppler::page> page(document.document->create_page(index));
  if (!page) return nullptr;
  return PdfPagePtr(new PdfPage{std::move(page)});
}

namespace {

// UTF-8 of the library's UTF-16 text, a lone surrogate becoming U+FFFD. Done here rather than
// with the library's own conversion, which goes through iconv and costs a fifth of a page's
// text extraction.
std::string utf8Of(const poppler::ustring& text) {
  // The cast below reads the library's 16-bit units as ICU's UChar, which holds only while both
  // have the same size.
  static_assert(sizeof(poppler::ustring::value_type) == sizeof(UChar));
  const auto* units = reinterpret_cast<const UChar*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // Each UTF-16 unit takes at most three bytes in UTF-8.
  std::string out(text.size() * 3, '\0');
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units, length, 0xFFFD,
                     nullptr, &status);
  // On any ICU failure the result is empty rather than partly converted.
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0);
  return out;
}

}  // namespace

std::string pageText(const PdfPage& page) {
  // The empty rectangle asks for the text of the whole page.
  return utf8Of(page.page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
}

Size mediaBox(const PdfPage& page) {
  const poppler::rectf box = page.page->page_rect(poppler::media_box);
  return {box.width(), box.height()};
}

ocr::Bitmap renderPage(const PdfPage& page, double scale) {
  poppler::page_renderer renderer;
  renderer.set_paper_color(0xffffffff);
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hints(poppler::page_renderer::antialiasing |
                            poppler::page_renderer::text_antialiasing);
  const double dpi = 72.0 * scale;
  // At scale 2 the page is drawn at 144 dots per inch, so a 612-point-wide page comes out 1224
  // pixels wide.
  const poppler::image picture = renderer.render_page(page.page.get(), dpi, dpi);
  if (!picture.is_valid() || picture.width() <= 0 || picture.height() <= 0) return nullptr;
  // The row stride is passed on because a rendered row can be longer than its width in bytes; the
  // rounded dpi travels with the bitmap.
  return ocr::grayBitmap(reinterpret_cast<const unsigned char*>(picture.const_data()),
                         picture.width(), picture.height(), picture.bytes_per_row(),
                         static_cast<int>(std::lround(dpi)));
}

void silencePdfMessages() {
  // The empty handler drops every message, for all documents, from this call on.
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
}

}  // namespace pagelift
