/*
 * Builds the statistics page: four totals above a five-column tunnel table. viewWillAppear clears
 * the totals and resets dataSource to absent through getTunnelData, which only registers this page
 * as the statistics delegate and sends the query. It then reloads, so the table is empty until a
 * reply arrives. updateUIStatistics queues apply, which decodes the tunnel list, replaces the
 * rows, reloads and sums the four counters with saturating addition. viewWillDisappear unregisters
 * the delegate so that later replies no longer reach this page.
 */
#include "pages/statistics_view_controller.h"

#include <QHeaderView>
#include <charconv>

#include "app/resources.h"
#include "pages/controls.h"
#include "pages/page_style.h"
#include "ui/color.h"
#include "ui/table_cells.h"

namespace {

// Counters travel as decimal text. Text that is not a decimal number within the signed 64-bit
// range counts as 0, so one bad counter never stops the page.
qint64 counter(const OptString& text) {
  if (!text) return 0;
  qint64 v = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  // Partial or unparsable text gives 0. For example, "12a" stops at 'a' and "+5" is rejected. A
  // leading minus is accepted, so "-5" gives -5.
  if (ec != std::errc() || ptr != last) return 0;
  return v;
}

// Totals saturate instead of wrapping past the signed 64-bit range.
qint64 add(qint64 a, qint64 b) {
  qint64 r;
  // If a positive addend overflows, the result clamps to the maximum; otherwise it clamps to the
  // minimum. For example, max + 1 gives max.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
  return r;
}

QLabel* totalField(QWidget* parent, const QString& caption, int x, int y) {
  makeLabel(parent, caption, 10, QRect(x, y, 150, 16), QColor(0x82, 0x82, 0x82));
  // The caption sits on top and the value label 16 points below it. Only the value label is
  // returned, for later setText calls.
  return makeLabel(parent, QString(), 15, QRect(x, y + 16, 150, 24));
}

}  // namespace

StatisticsViewController::StatisticsViewController(QWidget* parent) : ViewController(parent) {
  byteSentTF = totalField(this, tr("Bytes Sent"), 20, 8);
  byteReceivedTF = totalField(this, tr("Bytes Received"), 190, 8);
  packetSentTF = totalField(this, tr("Packets Sent"), 20, 52);
  packetReceivedTF = totalField(this, tr("Packets Received"), 190, 52);

  tableView = new TableView(this);
  tableView->setGeometry(0, 100, 360, 260);
  statusCell_ = new StatusTableCell;
  auto* textCell = new StatisticTableCellView;
  // Columns as wide as their title and an ordinary value ("fra-edge-01", "9999MB"); the
  // destination takes what is left, and a wider number column shortens it (with "…") instead of
  // pushing the byte columns out of the window.
  const QFont headerFont = robotoCondensed(10);
  const QFont cellFont = textCell->textField->font();
  auto fit = [&](const QString& title, const QString& sample) {
    // Each width is the larger of the header title plus 12 and the sample text plus padding on
    // both sides.
    return std::max(NSTableCellView::textWidth(headerFont, title) + 12,
                    NSTableCellView::textWidth(cellFont, sample) + 2 * NSTableCellView::kTextPadding);
  };
  const QStringList titles{tr("#"), tr("Destination"), tr("Name"), tr("Sent"), tr("Received")};
  tableView->setColumns(titles, {40, 124, fit(titles[2], QStringLiteral("fra-edge-01")),
                                 fit(titles[3], QStringLiteral("9999MB")), fit(titles[4], QStringLiteral("9999MB"))});
  tableView->horizontalHeader()->setFont(headerFont);
  // A small minimum lets the stretched destination column shrink far before the fixed columns
  // move.
  tableView->horizontalHeader()->setMinimumSectionSize(8);
  for (int c = 0; c < 5; ++c)
    tableView->horizontalHeader()->setSectionResizeMode(c, c == 1 ? QHeaderView::Stretch : QHeaderView::Fixed);
  // statusCell_ is kept so that reloadTable can size column 0 from it.
  tableView->setCell(0, statusCell_);
  tableView->setCell(1, textCell);
  for (int c = 2; c < 5; ++c) tableView->setCell(c, new StatisticTableCellView);
}

void StatisticsViewController::viewWillAppear() {
  for (QLabel* l : {byteReceivedTF.data(), byteSentTF.data(), packetSentTF.data(), packetReceivedTF.data()})
    l->setText(QString());
  tableView->setIntercellSpacing(0, 0);
  // Always absent here, so numberOfRows answers 0 until the reply is applied.
  dataSource = getTunnelData();
  tableView->setBackgroundColor(QColor());
  tableView->setDrawsBackground(false);
  setupTableHeader();
  tableView->setDataSource(this);
  reloadTable();
}

void StatisticsViewController::reloadTable() {
  tableView->reloadData();
  // Column 0 takes the width statusCell_ reports for the current row count, but never less than
  // 40.
  tableView->setColumnWidth(0, std::max(40, statusCell_->columnWidth(tableView->rowCount())));
}

void StatisticsViewController::viewWillDisappear() { NetworkHelper::sharedInstance().setStatisticsDelegate(nullptr); }

std::optional<std::vector<TunnelModel>> StatisticsViewController::getTunnelData() {
  URLRequest request(agentUrl("/oper/query/tunnels"));
  NetworkHelper::sharedInstance().setStatisticsDelegate(this);
  NetworkHelper::sharedInstance().dataTask(request, tabs::kStatistics);
  // The rows arrive later through updateUIStatistics; nothing is returned synchronously.
  return std::nullopt;
}

void StatisticsViewController::updateUIStatistics(const QByteArray& data) {
  QMetaObject::invokeMethod(
      this, [this, data] { apply(data); }, Qt::QueuedConnection);
}

void StatisticsViewController::apply(const QByteArray& data) {
  auto decoded = TunnelModel::decodeList(replyBody(data));
  // On a decoding failure, the previous rows and totals stay as they were.
  if (!decoded) {
    consoleDecodingFailure(decoded.error());
    return;
  }
  consoleLine(describeList(decoded.value()));
  dataSource = std::move(decoded.value());
  reloadTable();

  qint64 bytesSent = 0, bytesReceived = 0, packetsSent = 0, packetsReceived = 0;
  // Each missing or bad counter adds 0, and sums clamp at the 64-bit limits instead of wrapping.
  for (const TunnelModel& t : *dataSource) {
    bytesSent = add(bytesSent, counter(t.transmitedbytes));
    bytesReceived = add(bytesReceived, counter(t.receivedbytes));
    packetsSent = add(packetsSent, counter(t.transmitedpackets));
    packetsReceived = add(packetsReceived, counter(t.receivedpackets));
  }
  byteSentTF->setText(byteText(bytesSent));
  byteReceivedTF->setText(byteText(bytesReceived));
  packetSentTF->setText(QString::number(packetsSent));
  packetReceivedTF->setText(QString::number(packetsReceived));
}

void StatisticsViewController::setupTableHeader() {
  QAbstractItemModel* model = tableView->model();
  for (int c = 0; c < tableView->columnCount(); ++c) {
    const QString title = model->headerData(c, Qt::Horizontal).toString();
    model->setHeaderData(c, Qt::Horizontal, title);
    // Every header section is given black text on the same light grey fill.
    model->setHeaderData(c, Qt::Horizontal, QColor(Qt::black), Qt::ForegroundRole);
    model->setHeaderData(c, Qt::Horizontal, qColorRgb(0xEEEDED), Qt::BackgroundRole);
  }
}

qint64 StatisticsViewController::divideByThousand(qint64 bytes) { return bytes > 1000 ? bytes / 1000 : bytes; }

qint64 StatisticsViewController::divideByMillion(qint64 bytes) { return bytes >= 1000000 ? bytes / 1000000 : bytes; }

QString StatisticsViewController::byteText(qint64 bytes) {
  // Traced values: 1000 gives "0KB", 1500 gives "1KB", 999999 gives "999KB", 1000000 gives "1MB"
  // and 2500000 gives "2MB" (integer division truncates). Negative totals also give "0KB".
  if (bytes <= 1000) return QStringLiteral("0KB");
  if (bytes < 1000000) return QString::number(divideByThousand(bytes)) + QStringLiteral("KB");
  return QString::number(divideByMillion(bytes)) + QStringLiteral("MB");
}

QString StatisticsViewController::stateImageName(const OptString& tunnelstate) {
  // An absent state or any text other than "Green" or "Orange" shows the unavailable image.
  if (tunnelstate == "Green") return QStringLiteral("NSStatusAvailable");
  if (tunnelstate == "Orange") return QStringLiteral("NSStatusPartiallyAvailable");
  return QStringLiteral("NSStatusUnavailable");
}

int StatisticsViewController::numberOfRows(TableView*) { return dataSource ? static_cast<int>(dataSource->size()) : 0; }

QVariant StatisticsViewController::valueFor(TableView*, int column, int row, int role) {
  if (!dataSource || row < 0 || row >= static_cast<int>(dataSource->size())) return {};
  const TunnelModel& t = (*dataSource)[static_cast<size_t>(row)];
  // Column 0 answers only the state image and the 1-based row number.
  if (column == 0) {
    if (role == CellRole::ImageName) return stateImageName(t.tunnelstate);
    if (role == CellRole::Number) return QString::number(row + 1);
    return {};
  }
  // Columns 1 to 4 answer only the Text role.
  if (role != CellRole::Text) return {};
  switch (column) {
    case 1:
      return QString::fromStdString(t.tunneldst.value_or(std::string()));
    case 2:
      return QString::fromStdString(t.tunnelname.value_or(std::string()));
    case 3:
      // Each row's counters are parsed with the same rules as the totals, so a bad counter shows
      // "0KB".
      return byteText(counter(t.transmitedbytes));
    case 4:
      return byteText(counter(t.receivedbytes));
    default:
      return {};
  }
}
