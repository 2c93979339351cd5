// Routes page ("Route Details"): the agent's overlay routes, "<prefix> via <end point>" with the
// tunnel's description, requested once each time the page is about to appear.
#pragma once

#include <QPointer>
#include <vector>

#include "core/network_helper.h"
#include "models/models.h"
#include "pages/table_view.h"
#include "pages/view_controller.h"

class RoutesViewController : public ViewController, public UpdateRoutes, public TableViewDataSource {
  Q_OBJECT
 public:
  explicit RoutesViewController(QWidget* parent = nullptr);

  QPointer<TableView> tableView;

  void getRoutesDetail();
  void updateUIRoutes(const QByteArray& data) override;
  const std::vector<OverlayRoutesModel>& rows() const { return dataSource_; }

  int numberOfRows(TableView* table) override;
  QVariant valueFor(TableView* table, int column, int row, int role) override;
  double heightOfRow(TableView*, int) override { return 40.0; }

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;

 private:
  std::vector<OverlayRoutesModel> dataSource_;
};
