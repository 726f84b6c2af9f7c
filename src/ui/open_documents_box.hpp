#pragma once

// Before a lock the user asked for: the documents that other programs still hold open
// would keep their later saves out of the archive. A box names them and lets the user
// check again, lock anyway or stay with the open folder.

#include <QMessageBox>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "storage/open_documents.hpp"
#include "ui/message_boxes.hpp"

class QObject;
class QWidget;

namespace kestrova::ui {

class Application;

enum class OpenDocumentsAnswer { check_again, lock_anyway, cancel };

// "Noch geöffnet: Kündigung.docx (LibreOffice Writer)", one document a line, and what that
// means; a long list names the first documents and how many more there are.
QString open_documents_text(const std::vector<OpenDocument>& documents);

// The box with "Erneut prüfen", "Trotzdem verschlüsseln" and "Abbrechen" (closed: cancel),
// APP_NAME as title and `parent` as parent.
OpenDocumentsAnswer ask_about_open_documents(QWidget* parent, const QString& text);
// The box that asks it, not yet shown: "Erneut prüfen" (the default), "Trotzdem
// verschlüsseln", "Abbrechen" (also Escape).
std::unique_ptr<QMessageBox> open_documents_box(QWidget* parent, const QString& text);

// Whether the lock that `window` starts now was asked for by its user: a click on one
// of its buttons (`sender`, the window's QObject::sender()) or its close button, which
// the window system reports as a spontaneous close. A session end closes the window by
// QWidget::close() or locks after the start's extraction: no one may be there to answer.
bool lock_asked_by_user(const QWidget* window, const QObject* sender);

// Checks `folder` and asks while documents are open; returns whether the lock goes on.
// A check that fails is logged and counts as nothing open. False also when the window
// locked or finished meanwhile (a session end while the box was open).
bool lock_despite_open_documents(Application* window, const std::filesystem::path& folder);

namespace seams {
// When set, ask_about_open_documents calls this (with Kind::YesNoCancel) instead of
// showing its box.
void set_open_documents_responder(std::function<OpenDocumentsAnswer(const Request&)> responder);
// When set, the check before a lock calls this instead of find_open_documents: a check
// that fails cannot be brought about with the real one.
void set_open_documents_check(
    std::function<std::vector<OpenDocument>(const std::filesystem::path&)> check);
}  // namespace seams

}  // namespace kestrova::ui
