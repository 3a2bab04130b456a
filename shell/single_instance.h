// One running app per desktop session: the first launch owns a name on the
// session bus and receives the links of later launches; a later launch hands
// its links to it and ends.
#pragma once

#include <QObject>
#include <QStringList>
#include <functional>

namespace tomlet::shell {

class SingleInstance : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "tomlet.Instance")
 public:
  // `busName` is the app's id in reverse-domain form.
  explicit SingleInstance(QString busName, QObject* parent = nullptr);
  ~SingleInstance() override;

  enum class Claim { first, another, noBus };
  // Tries to become the running instance; when it does, `received` gets the
  // links of every later launch.
  Claim claim(std::function<void(const QStringList&)> received);

  // Hands `links` to the running instance (an empty list only wakes it);
  // answers whether it took them.
  bool handOver(const QStringList& links);

 public slots:
  Q_SCRIPTABLE void Open(const QStringList& links);

 private:
  QString busName_;
  std::function<void(const QStringList&)> received_;
  bool owner_ = false;
};

}  // namespace tomlet::shell
