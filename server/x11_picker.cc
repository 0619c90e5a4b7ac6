/*
 * Takes one snapshot of the desktop's monitors and windows, turns it into three lists of Entry,
 * each a label with the X11Choice it stands for, and shows them as the tabs of a modal Qt dialog.
 * Picker keeps entries_[kind] and the rows of lists_[kind] in step, and chosen reads the accepted
 * row back from them after exec returns. A one-second timer and each tab change redraw the
 * thumbnails of the shown tab alone by grabbing the screen. The remembered choice travels as a
 * small JSON object and is matched again by kind and key.
 */
#include "server/x11_picker.h"

#include <unistd.h>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/language.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace sonacap {
namespace {

// Texts by key, then by language code; built once, on first use.
const quorvel::StringTable& pickerStrings() {
  static const quorvel::StringTable table = {
      {"title",
       {{"zh-Hans", "选择要录制的内容"},
        {"zh-Hant", "選擇要錄製的內容"},
        {"ja", "録画するものを選ぶ"},
        {"en", "Choose what to record"}}},
      {"displays",
       {{"zh-Hans", "显示器"}, {"zh-Hant", "顯示器"}, {"ja", "ディスプレイ"}, {"en", "Displays"}}},
      {"windows",
       {{"zh-Hans", "窗口"}, {"zh-Hant", "視窗"}, {"ja", "ウインドウ"}, {"en", "Windows"}}},
      {"applications",
       {{"zh-Hans", "应用"},
        {"zh-Hant", "應用程式"},
        {"ja", "アプリケーション"},
        {"en", "Applications"}}},
      {"record", {{"zh-Hans", "录制"}, {"zh-Hant", "錄製"}, {"ja", "録画"}, {"en", "Record"}}},
      {"cancel",
       {{"zh-Hans", "取消"}, {"zh-Hant", "取消"}, {"ja", "キャンセル"}, {"en", "Cancel"}}},
  };
  return table;
}

// The picker's texts in the language the launcher speaks, chosen by the same rule from the
// same list of the user's languages.
class PickerTexts {
 public:
  PickerTexts() {
    std::vector<std::string> codes;
    // Underscores become hyphens so a code such as zh_Hant takes the form of the table's tags.
    for (QString code : QLocale::system().uiLanguages()) {
      codes.push_back(code.replace('_', '-').toStdString());
    }
    lang_ = quorvel::chooseLanguage(codes);
  }
  QString operator()(const std::string& key) const {
    return QString::fromStdString(quorvel::t(pickerStrings(), lang_, key));
  }

 private:
  std::string lang_;
};

constexpr QSize kThumbnail(192, 108);
constexpr int kRefreshMilliseconds = 1000;

struct Entry {
  QString label;
  X11Choice choice;
};

// Indexed by X11Choice::Kind's value, display 0, window 1, application 2; parsing, formatting and
// the arrays of three in Picker rely on that order.
constexpr const char* kKindNames[] = {"display", "window", "application"};

class Picker : public QDialog {
 public:
  Picker(std::vector<Entry> displays, std::vector<Entry> windows, std::vector<Entry> applications,
         const std::optional<X11Remembered>& remembered)
      : entries_{std::move(displays), std::move(windows), std::move(applications)} {
    const PickerTexts text;
    setWindowTitle(text("title"));
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    const QString names[] = {text("displays"), text("windows"), text("applications")};
    for (int kind = 0; kind < 3; ++kind) {
      auto* list = new QListWidget(tabs_);
      list->setViewMode(QListView::IconMode);
      list->setIconSize(kThumbnail);
      list->setResizeMode(QListView::Adjust);
      list->setMovement(QListView::Static);
      list->setWordWrap(true);
      // Each cell is 216 × 156, room for the thumbnail and a wrapped label; the minimum shows
      // three cells by two, 648 × 312.
      list->setGridSize(QSize(kThumbnail.width() + 24, kThumbnail.height() + 48));
      list->setMinimumSize(3 * (kThumbnail.width() + 24), 2 * (kThumbnail.height() + 48));
      // Blank until the first picture comes, at the size the pictures will have.
      QPixmap blank(kThumbnail);
      blank.fill(Qt::transparent);
      // Each item is appended to the list it is given, so a row's number is its entry's index in
      // entries_[kind], which chosen, select and refresh use.
      for (const Entry& entry : entries_[kind])
        new QListWidgetItem(QIcon(blank), entry.label, list);
      // A selection from the start, so Return records at once.
      if (list->count() > 0) list->setCurrentRow(0);
      connect(list, &QListWidget::itemActivated, this, &QDialog::accept);
      lists_[kind] = list;
      tabs_->addTab(list, names[kind]);
    }
    // Selecting before currentChanged is connected keeps a tab switch here from refreshing; the
    // refresh at the end covers whichever tab is shown.
    if (remembered) select(*remembered);
    // The timer refreshes only the shown tab, so a newly shown tab is refreshed at once rather
    // than after up to a second.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int kind) {
      lists_[kind]->setFocus();
      refresh();
    });
    layout->addWidget(tabs_);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* record = buttons->addButton(text("record"), QDialogButtonBox::AcceptRole);
    buttons->addButton(text("cancel"), QDialogButtonBox::RejectRole);
    record->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { refresh(); });
    timer->start(kRefreshMilliseconds);
    refresh();
  }

  // The selected entry, if any.
  const X11Choice* chosen() const {
    const int kind = tabs_->currentIndex();
    const int row = lists_[kind]->currentRow();
    // currentRow is −1 on an empty list, which yields no choice.
    if (row < 0 || row >= static_cast<int>(entries_[kind].size())) return nullptr;
    return &entries_[kind][static_cast<std::size_t>(row)].choice;
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QDialog::showEvent(event);
    lists_[tabs_->currentIndex()]->setFocus();
  }

 private:
  // The remembered entry's page, with it selected, when it is still there.
  void select(const X11Remembered& remembered) {
    const int kind = static_cast<int>(remembered.kind);
    const auto& entries = entries_[kind];
    for (std::size_t row = 0; row < entries.size(); ++row) {
      // The first entry whose key matches wins; among windows with the same class and title, that
      // is the topmost, since they are listed top first.
      if (entries[row].choice.key != remembered.key) continue;
      tabs_->setCurrentIndex(kind);
      lists_[kind]->setCurrentRow(static_cast<int>(row));
      return;
    }
  }

  // The pictures of the entries on the page shown, as the screen has them now.
  void refresh() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const int kind = tabs_->currentIndex();
    for (int row = 0; row < lists_[kind]->count(); ++row) {
      const X11Choice& choice = entries_[kind][static_cast<std::size_t>(row)].choice;
      // A window's own picture where it is covered is whatever covers it; good enough to
      // tell windows apart.
      const QPixmap picture = choice.kind == X11Choice::Kind::window
                                  ? screen->grabWindow(static_cast<WId>(choice.windows.front()))
                                  : screen->grabWindow(0, choice.area.x, choice.area.y,
                                                       choice.area.width, choice.area.height);
      // A failed grab, such as of a window just closed, keeps the picture it had.
      if (picture.isNull()) continue;
      // Every picture on a canvas of one size, so that the grid stays even.
      QPixmap thumbnail(kThumbnail);
      thumbnail.fill(Qt::transparent);
      const QPixmap scaled =
          picture.scaled(kThumbnail, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      QPainter painter(&thumbnail);
      // A 960 × 1080 picture scales by 0.1 to 96 × 108 and is drawn 48 pixels from the left.
      painter.drawPixmap((kThumbnail.width() - scaled.width()) / 2,
                         (kThumbnail.height() - scaled.height()) / 2, scaled);
      painter.end();
      lists_[kind]->item(row)->setIcon(QIcon(thumbnail));
    }
  }

  std::vector<Entry> entries_[3];
  QTabWidget* tabs_ = nullptr;
  QListWidget* lists_[3] = {};
};

QString sizeText(const Rect& area) {
  return QStringLiteral("%1 × %2").arg(area.width).arg(area.height);
}

}  // namespace

std::optional<X11Remembered> parseX11Remembered(std::string_view text) {
  // Without exceptions, text that is not JSON parses to a discarded value, which is not an object,
  // so it gives nullopt.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("x11")) return std::nullopt;
  const nlohmann::json& kept = parsed["x11"];
  if (!kept.is_object() || !kept.contains("kind") || !kept["kind"].is_string() ||
      !kept.contains("key") || !kept["key"].is_string()) {
    return std::nullopt;
  }
  for (int kind = 0; kind < 3; ++kind) {
    if (kept["kind"] == kKindNames[kind]) {
      return X11Remembered{.kind = static_cast<X11Choice::Kind>(kind),
                           .key = kept["key"].get<std::string>()};
    }
  }
  // A kind string that names none of the three kinds.
  return std::nullopt;
}

std::string formatX11Remembered(const X11Choice& choice) {
  // Compact, and text that is not valid UTF-8, such as from a window's title, is replaced rather
  // than throwing; a display HDMI-1 gives {"x11":{"key":"HDMI-1","kind":"display"}}.
  return nlohmann::json{
      {"x11", {{"kind", kKindNames[static_cast<int>(choice.kind)]}, {"key", choice.key}}}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

quorvel::Result<X11Picked> runX11Picker(const std::function<void()>& shown,
                                        const std::optional<X11Remembered>& remembered) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return quorvel::Error{.call = "XOpenDisplay", .reason = "cannot open the display"};
  }
  std::vector<Entry> displays;
  for (const DesktopMonitor& monitor : desktopMonitors(display)) {
    X11Choice choice;
    choice.kind = X11Choice::Kind::display;
    choice.area = monitor.area;
    choice.key = monitor.name;
    displays.push_back(
        {QString::fromStdString(monitor.name) + "\n" + sizeText(monitor.area), std::move(choice)});
  }
  std::vector<DesktopWindow> found = desktopWindows(display);
  // The snapshot is taken before Qt starts; the picker's lists do not change while it is open,
  // only their pictures.
  XCloseDisplay(display);
  // The recorder's own windows are not offered; the topmost window comes first.
  std::erase_if(found, [](const DesktopWindow& window) { return window.pid == ::getpid(); });
  std::vector<Entry> windows;
  // Windows whose pid is 0, unknown, survive the filter above and are offered.
  for (auto window = found.rbegin(); window != found.rend(); ++window) {
    X11Choice choice;
    choice.kind = X11Choice::Kind::window;
    choice.area = window->area;
    choice.windows = {window->id};
    if (window->pid > 0) choice.pids = {window->pid};
    // For example "Xmessage\nFirst note".
    choice.key = window->application + "\n" + window->title;
    const QString title = window->title.empty() ? QString::fromStdString(window->application)
                                                : QString::fromStdString(window->title);
    windows.push_back({title, std::move(choice)});
  }
  std::vector<Entry> applications;
  // Grouped from the bottom-to-top list, not the reversed one, so each application's windows stay
  // bottom to top as X11Choice describes them.
  for (const DesktopApplication& application : desktopApplications(found)) {
    X11Choice choice;
    choice.kind = X11Choice::Kind::application;
    std::vector<Rect> areas;
    for (const DesktopWindow& window : application.windows) {
      choice.windows.push_back(window.id);
      areas.push_back(window.area);
    }
    choice.area = boundingRect(areas);
    choice.pids = application.pids;
    choice.key = application.name;
    applications.push_back({QString::fromStdString(application.name), std::move(choice)});
  }

  // Qt's notes (a missing XDG_RUNTIME_DIR, a font) are not the recorder's to report.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg)
      std::fprintf(stderr, "%s\n", qPrintable(message));
  });
  // QApplication keeps references to argc and argv for its lifetime; these locals outlive it, as
  // it ends with this function.
  int argc = 1;
  char name[] = "sonacap";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  Picker picker(std::move(displays), std::move(windows), std::move(applications), remembered);
  // A zero timeout runs once exec's event loop is going, after show; it brings the dialog forward
  // and then calls shown exactly once.
  QTimer::singleShot(0, &picker, [&] {
    picker.raise();
    picker.activateWindow();
    shown();
  });
  picker.show();
  // Cancel, Escape, closing, or accepting with nothing selected all give Cancelled.
  if (picker.exec() != QDialog::Accepted || picker.chosen() == nullptr) {
    return X11Picked{quorvel::Cancelled{}};
  }
  return X11Picked{*picker.chosen()};
}

}  // namespace sonacap
