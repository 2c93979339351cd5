// Statistics page: one row per tunnel (state image, number, destination, name, bytes sent and
// received) and four totals. It asks the agent once each time it is about to appear.
#pragma once

#include <QLabel>
#include <QPointer>
#include <optional>
#include <vector>

#include "core/network_helper.h"
#include "models/models.h"
#include "pages/table_view.h"
#include "pages/view_controller.h"
#include "ui/table_cells.h"

class StatisticsViewController : public ViewController, public UpdateStatisics, public TableViewDataSource {
  Q_OBJECT
 public:
  explicit StatisticsViewController(QWidget* parent = nullptr);

  QPointer<TableView> tableView;
  QPointer<QLabel> byteSentTF;
  QPointer<QLabel> byteReceivedTF;
  QPointer<QLabel> packetSentTF;
  QPointer<QLabel> packetReceivedTF;
  std::optional<std::vector<TunnelModel>> dataSource;

  // Sends the request; always answers an absent list.
  std::optional<std::vector<TunnelModel>> getTunnelData();
  void updateUIStatistics(const QByteArray& data) override;
  void setupTableHeader();
  static qint64 divideByThousand(qint64 bytes);
  static qint64 divideByMillion(qint64 bytes);
  // "0KB", "<n>KB" or "<n>MB".
  static QString byteText(qint64 bytes);
  static QString stateImageName(const OptString& tunnelstate);

  int numberOfRows(TableView* table) override;
  QVariant valueFor(TableView* table, int column, int row, int role) override;
  double heightOfRow(TableView*, int) override { return 40.0; }

 protected:
  void viewWillAppear() override;
  void viewWillDisappear() override;

 private:
  void apply(const QByteArray& data);
  void reloadTable();
  StatusTableCell* statusCell_ = nullptr;
};
