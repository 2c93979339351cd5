// Messages page: the agent's user messages, one row per line (number, time, text), and a
// button that empties the agent's list.
#pragma once

#include <QPointer>
#include <vector>

#include "core/network_helper.h"
#include "models/client_records.h"
#include "pages/controls.h"
#include "pages/table_view.h"
#include "pages/view_controller.h"

class MessagesViewController : public ViewController, public UpdateMessages, public TableViewDataSource {
  Q_OBJECT
 public:
  explicit MessagesViewController(QWidget* parent = nullptr);

  QPointer<TableView> tableView;
  QPointer<Button> clearButton;

  void getMessageData();
  void updateUIMessages(const QByteArray& data) override;
  void clearMessages(QObject* sender);
  void clear() override;
  const std::vector<MessageModel>& rows() const { return dataSource_; }

  int numberOfRows(TableView* table) override;
  QVariant valueFor(TableView* table, int column, int row, int role) override;
  double heightOfRow(TableView*, int) override { return 40.0; }

 protected:
  void viewWillAppear() override;

 private:
  std::vector<MessageModel> dataSource_;
};
