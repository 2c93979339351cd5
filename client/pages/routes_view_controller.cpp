/*
 * Shows the agent's overlay routes in a one-column table without a visible header. Each time the
 * page is about to appear, getRoutesDetail registers this controller as NetworkHelper's routes
 * delegate and sends the query. The reply comes back through updateUIRoutes, which decodes it and
 * queues the change of dataSource_ and the table reload onto this object's event loop. A decoded
 * list replaces the rows, and a valueNotFound error empties them. Any other decoding error leaves
 * the previous rows in place. valueFor then serves each row's texts by cell role.
 */
#include "pages/routes_view_controller.h"

#include <QHeaderView>

#include "pages/controls.h"
#include "ui/table_cells.h"
#include "ui/view_extensions.h"

RoutesViewController::RoutesViewController(QWidget* parent) : ViewController(parent) {
  tableView = new TableView(this);
  tableView->setGeometry(0, 0, 360, 360);
  tableView->setColumns({tr("Routes")});
  tableView->horizontalHeader()->setVisible(false);
  tableView->setCell(-1, new RoutesTableCellView);
}

void RoutesViewController::viewDidLoad() {
  tableView->setBackgroundColor(QColor());
  tableView->setDrawsBackground(false);
  tableView->setDataSource(this);
  tableView->setIntercellSpacing(0, 0);
}

void RoutesViewController::viewWillAppear() { getRoutesDetail(); }

void RoutesViewController::getRoutesDetail() {
  URLRequest request(agentUrl("/oper/query/overlayRoutes"));
  // The delegate is set before the request goes out, so the reply is handed to this page.
  NetworkHelper::sharedInstance().setRoutesDelegate(this);
  NetworkHelper::sharedInstance().dataTask(request, tabs::kRoutes);
}

void RoutesViewController::updateUIRoutes(const QByteArray& data) {
  auto decoded = OverlayRoutesModel::decodeList(replyBody(data));
  if (decoded) {
    consoleLine(describeList(decoded.value()));
    // The decoded rows are moved into the lambda, and the queued call applies them later, when
    // this object's event loop runs it, not inside updateUIRoutes.
    QMetaObject::invokeMethod(
        this,
        [this, rows = std::move(decoded.value())]() mutable {
          dataSource_ = std::move(rows);
          tableView->reloadData();
        },
        Qt::QueuedConnection);
    return;
  }
  const DecodingError& err = decoded.error();
  // Other decoding errors are only logged and return here, so the table keeps the rows it had.
  if (err.kind != DecodingErrorKind::valueNotFound) {
    consoleDecodingFailure(err);
    return;
  }
  // A missing value: the agent's null for "no route", or a null element.
  std::string where;
  // Joins the coding path with dots, so {"3", "cidr"} becomes "3.cidr". An empty path means the
  // whole reply was missing, and the next line then names the array type.
  for (const std::string& p : err.codingPath) where += (where.empty() ? "" : ".") + p;
  const char* type = err.codingPath.empty() ? "Array<OverlayRoutesModel>" : "OverlayRoutesModel";
  consoleLine(std::string("Decoding failed in RoutesView. Value error. ") + type + " [" + where +
              "]: " + err.debugDescription);
  // A missing value empties the table rather than keeping stale routes.
  QMetaObject::invokeMethod(
      this,
      [this] {
        dataSource_.clear();
        tableView->reloadData();
      },
      Qt::QueuedConnection);
}

int RoutesViewController::numberOfRows(TableView*) { return static_cast<int>(dataSource_.size()); }

QVariant RoutesViewController::valueFor(TableView*, int, int row, int role) {
  // Rows outside dataSource_ answer an empty QVariant for every role.
  if (row < 0 || row >= static_cast<int>(dataSource_.size())) return {};
  const OverlayRoutesModel& r = dataSource_[static_cast<size_t>(row)];
  switch (role) {
    case CellRole::ShowTopSeparator:
      // Only the first row draws a top separator.
      return row == 0;
    case CellRole::Route:
      return QStringLiteral("%1 via %2")
          .arg(QString::fromStdString(r.cidr.value_or(std::string())),
               QString::fromStdString(r.remoteTunnelEndPoint.value_or(std::string())));
    case CellRole::Number:
      // Rows are numbered from 1.
      return QString::number(row + 1);
    case CellRole::Region:
      return QString::fromStdString(r.tunnelDescription.value_or(std::string()));
    default:
      return {};
  }
}
