// Window descriptions, windows, their handler chains and commands.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMetaObject>
#include <QPixmap>
#include <QProgressBar>
#include <QRegularExpression>
#include <QtUiTools/QUiLoader>

#include <algorithm>
#include <cstring>

#include "nvbundle.h"
#include "nvtoolkit_p.h"

// A loaded description: the top-level widget of the .ui file, with every child widget, menu bar
// and action under it. CreateWindowFromNib hands root to the window and sets it null, so
// DisposeNibReference deletes only a root that no window has taken.
struct NVNib {
    QWidget* root = nullptr;   // owned until a window takes it
};

namespace {

// Packs four Latin-1 characters big-endian with the first in the top byte, the same layout as
// NVFourCC. "push" gives 'p'<<24 | 'u'<<16 | 's'<<8 | 'h'. Any other length fails and leaves code
// untouched.
bool fourCharCode(const QString& text, FourCharCode& code) {
    QByteArray bytes = text.toLatin1();
    if (bytes.size() != 4)
        return false;
    code = (FourCharCode(uint8_t(bytes[0])) << 24) | (FourCharCode(uint8_t(bytes[1])) << 16) |
           (FourCharCode(uint8_t(bytes[2])) << 8) | FourCharCode(uint8_t(bytes[3]));
    return true;
}

// Control keys are object names "sign:id".
bool controlKey(const QString& name, ControlID& key) {
    // Four characters, a colon, then an optional minus and up to ten digits. For "push:3" the
    // signature is the code of "push" and the id is 3.
    static const QRegularExpression pattern(QStringLiteral("^(.{4}):(-?[0-9]{1,10})$"));
    QRegularExpressionMatch m = pattern.match(name);
    if (!m.hasMatch() || !fourCharCode(m.captured(1), key.signature))
        return false;
    bool ok = false;
    // Ten digits can exceed the int range, as in "push:9999999999". toInt then reports failure,
    // and the widget gets no control record.
    key.id = m.captured(2).toInt(&ok);
    return ok;
}

// Copies the widget's current state into the new record, so getters have an answer before any
// setter runs. isHidden is used rather than isVisible: a child of a window not yet shown counts as
// shown unless it is hidden itself.
void seedRecord(NVControl* c, QWidget* w) {
    c->enabled = w->isEnabled();
    c->visible = !w->isHidden();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        c->text = b->text().toStdString();
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
        l->setTextFormat(Qt::PlainText);   // status texts carry line breaks, not markup
        c->text = l->text().toStdString();
    } else if (auto* p = qobject_cast<QProgressBar*>(w)) {
        // The record holds 16-bit values, so the progress bar's range and value are stored as
        // int16_t.
        c->minimum = int16_t(p->minimum());
        c->maximum = int16_t(p->maximum());
        c->value = int16_t(p->value());
    } else if (auto* cb = qobject_cast<QComboBox*>(w)) {
        c->text = cb->currentText().toStdString();
    }
}

// Sends the window-closed event once the close has gone through.
class CloseWatcher : public QObject {
public:
    CloseWatcher(NVWindow* window, QObject* parent) : QObject(parent), mWindow(window) {}

protected:
    // The Close event arrives before the widget accepts or refuses it. The visibility check is
    // therefore queued, so it runs after the close has been decided.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            NVWindow* window = mWindow;
            QMetaObject::invokeMethod(
                this,
                [window] {
                    // A window whose widget is null counts as closed, and the event is still sent.
                    if (window->widget && window->widget->isVisible())
                        return;   // the close was refused
                    // The event goes through the window's handler chain like any other. The
                    // handlers' status is ignored, and the event is freed here.
                    EventRef closed = NVCreateEvent(kEventClassWindow, kEventWindowClosed);
                    SendEventToWindow(closed, window);
                    ReleaseEvent(closed);
                },
                Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    NVWindow* mWindow;
};

// A connection is made only when the "command" property has exactly four Latin-1 characters;
// anything else is ignored. The sender is also the connection's context, so the connection ends
// when the button or action is destroyed.
void connectCommand(NVWindow* window, QObject* sender) {
    FourCharCode code = 0;
    if (!fourCharCode(sender->property("command").toString(), code))
        return;
    auto send = [window, code] { NVSendCommand(window, code); };
    if (auto* button = qobject_cast<QAbstractButton*>(sender))
        QObject::connect(button, &QAbstractButton::clicked, button, send);
    else if (auto* action = qobject_cast<QAction*>(sender))
        QObject::connect(action, &QAction::triggered, action, send);
}

// Keeps a menu action enabled exactly when the button of the same command is: the menu must
// not issue a command the window's own button withholds.
class EnabledFollower : public QObject {
public:
    // Parented to the button, so it is deleted with it. This first setEnabled copies the state
    // once; after that, only the button's EnabledChange events update the action.
    EnabledFollower(QAbstractButton* button, QAction* action)
        : QObject(button), mButton(button), mAction(action) {
        mAction->setEnabled(mButton->isEnabled());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == mButton && event->type() == QEvent::EnabledChange && mAction)
            mAction->setEnabled(mButton->isEnabled());
        return QObject::eventFilter(watched, event);
    }

private:
    QAbstractButton* mButton;
    // QPointer turns null if the action is destroyed first, and the filter checks for that before
    // using it.
    QPointer<QAction> mAction;
};

// Pairs each action that has a "command" property with the first button whose property compares
// equal. An action with no matching button is left alone, and one button may be followed by
// several actions.
void followButtons(QWidget* root) {
    const auto buttons = root->findChildren<QAbstractButton*>();
    for (QAction* action : root->findChildren<QAction*>()) {
        const QVariant command = action->property("command");
        if (!command.isValid())
            continue;
        for (QAbstractButton* button : buttons) {
            if (button->property("command") == command) {
                button->installEventFilter(new EnabledFollower(button, action));
                break;
            }
        }
    }
}

}  // namespace

// Looks up name.ui in the bundle's resources. A missing path, an unreadable file and a file the
// loader cannot build all give resNotFound, with *outNib left null.
OSStatus CreateNibReference(const char* name, IBNibRef* outNib) {
    if (!name || !outNib)
        return paramErr;
    *outNib = nullptr;
    // The application object must exist before QUiLoader builds any widget.
    NVToolkitInit();
    std::string path = NVBundleCopyResourcePath(name, "ui");
    if (path.empty())
        return resNotFound;
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return resNotFound;
    QUiLoader loader;
    QWidget* root = loader.load(&file);
    if (!root)
        return resNotFound;
    *outNib = new NVNib{root};
    return noErr;
}

// Succeeds when any descendant menu bar of the root has that object name. Nothing is moved: the
// menu bar stays in the tree the loader built.
OSStatus SetMenuBarFromNib(IBNibRef nib, const char* name) {
    if (!nib || !nib->root || !name)
        return paramErr;
    return nib->root->findChild<QMenuBar*>(QString::fromLatin1(name)) ? noErr : resNotFound;
}

// Only the root itself can be taken, and only when its object name equals name. After a success
// the description holds no widget, so a second call returns paramErr.
OSStatus CreateWindowFromNib(IBNibRef nib, const char* name, WindowRef* outWindow) {
    if (!nib || !nib->root || !name || !outWindow)
        return paramErr;
    *outWindow = nullptr;
    if (nib->root->objectName() != QString::fromLatin1(name))
        return resNotFound;
    *outWindow = NVWindowCreate(nib->root);
    nib->root = nullptr;
    return noErr;
}

void DisposeNibReference(IBNibRef nib) {
    if (!nib)
        return;
    delete nib->root;
    delete nib;
}

// Each descendant with a "sign:id" object name becomes a control record, in findChildren order.
// Commands are wired on all descendant objects, widgets and actions alike. The close watcher is
// parented to the widget, so it is destroyed with it.
NVWindow* NVWindowCreate(QWidget* widget) {
    auto* window = new NVWindow;
    window->widget = widget;
    window->title = widget->windowTitle().toStdString();
    for (QWidget* child : widget->findChildren<QWidget*>()) {
        ControlID key;
        if (!controlKey(child->objectName(), key))
            continue;
        auto control = std::make_unique<NVControl>();
        control->widget = child;
        control->key = key;
        seedRecord(control.get(), child);
        window->controls.push_back(std::move(control));
    }
    for (QObject* child : widget->findChildren<QObject*>())
        connectCommand(window, child);
    followButtons(widget);
    widget->installEventFilter(new CloseWatcher(window, widget));
    return window;
}

void ShowWindow(WindowRef window) {
    if (window && window->widget)
        window->widget->show();
}

void CloseWindow(WindowRef window) {
    if (window && window->widget)
        window->widget->close();
}

bool IsWindowVisible(WindowRef window) {
    return window && window->widget && window->widget->isVisible();
}

// From another thread, at most one apply is queued at a time: exchange(true) returns false only
// for the first request since the last apply began. Apply clears the flag before it reads the
// title, so a title set after that read queues a fresh apply. For example, three SetWTitle calls
// from a worker before the GUI thread runs queue one apply, which shows the third title.
void NVWindowSync(NVWindow* window) {
    auto apply = [window] {
        window->syncQueued = false;
        if (!window->widget)
            return;
        std::string title;
        {
            std::lock_guard<std::mutex> hold(window->lock);
            title = window->title;
        }
        window->widget->setWindowTitle(QString::fromStdString(title));
    };
    // On the GUI thread the widget is updated at once, with no queuing.
    if (NVToolkitOnGUIThread())
        apply();
    else if (!window->syncQueued.exchange(true))
        QMetaObject::invokeMethod(qApp, apply, Qt::QueuedConnection);
}

void SetWTitle(WindowRef window, const unsigned char* title) {
    if (!window || !title)
        return;
    {
        std::lock_guard<std::mutex> hold(window->lock);
        // A counted string: title[0] is the length, followed by that many bytes. A length of 0
        // gives an empty title.
        window->title.assign(reinterpret_cast<const char*>(title + 1), title[0]);
    }
    NVWindowSync(window);
}

void GetWTitle(WindowRef window, unsigned char* title) {
    if (!title)
        return;
    title[0] = 0;
    if (!window)
        return;
    std::lock_guard<std::mutex> hold(window->lock);
    // A single length byte caps the copy at 255, so the buffer needs 256 bytes. No terminating
    // zero is written.
    size_t n = std::min<size_t>(window->title.size(), 255);
    title[0] = static_cast<unsigned char>(n);
    memcpy(title + 1, window->title.data(), n);
}

// Acts only on the GUI thread; called from any other thread it does nothing.
void Draw1Control(ControlRef control) {
    if (control && control->widget && NVToolkitOnGUIThread())
        control->widget->update();
}

void DrawControls(WindowRef window) {
    if (!window || !NVToolkitOnGUIThread())
        return;
    for (auto& control : window->controls)
        Draw1Control(control.get());
}

bool NVWindowSaveImage(WindowRef window, const char* path) {
    if (!window || !window->widget || !path || !NVToolkitOnGUIThread())
        return false;
    // Runs pending events first, so queued title syncs and repaints appear in the grabbed image.
    QApplication::processEvents();
    return window->widget->grab().save(QString::fromLocal8Bit(path), "PNG");
}

// Zero types with a null pointer is accepted, but such a handler never matches an event. The
// handler is appended, so it runs after those already installed, and it lives until
// RemoveEventHandler.
OSStatus InstallWindowEventHandler(WindowRef window, EventHandlerProcPtr handler,
                                   uint32_t numTypes, const EventTypeSpec* types,
                                   void* userData, EventHandlerRef* outRef) {
    if (!window || !handler || (numTypes && !types))
        return paramErr;
    auto* h = new NVEventHandler;
    h->window = window;
    h->proc = handler;
    h->types.assign(types, types + numTypes);
    h->userData = userData;
    window->handlers.push_back(h);
    if (outRef)
        *outRef = h;
    return noErr;
}

OSStatus RemoveEventHandler(EventHandlerRef handler) {
    if (!handler)
        return paramErr;
    // Removes every occurrence of the handler from its window's chain before deleting it.
    auto& list = handler->window->handlers;
    list.erase(std::remove(list.begin(), list.end(), handler), list.end());
    delete handler;
    return noErr;
}

EventRef NVCreateEvent(FourCharCode eventClass, uint32_t eventKind) {
    auto* event = new NVEvent;
    event->eventClass = eventClass;
    event->eventKind = eventKind;
    return event;
}

EventRef NVCreateCommandEvent(uint32_t commandID, bool withCommand) {
    EventRef event = NVCreateEvent(kEventClassCommand, kEventCommandProcess);
    event->hasCommand = withCommand;
    event->command.commandID = commandID;
    return event;
}

void ReleaseEvent(EventRef event) { delete event; }

OSStatus GetEventParameter(EventRef event, FourCharCode name, FourCharCode type,
                           FourCharCode* outActualType, size_t bufferSize, size_t* outActualSize,
                           void* outData) {
    // The only parameter available is the direct object as typeHICommand, and only on events made
    // with the command record; everything else gives eventParameterNotFoundErr. The buffer must
    // hold a whole HICommand.
    if (!event || !outData)
        return paramErr;
    if (name != kEventParamDirectObject || type != typeHICommand || !event->hasCommand)
        return eventParameterNotFoundErr;
    if (bufferSize < sizeof(HICommand))
        return paramErr;
    memcpy(outData, &event->command, sizeof(HICommand));
    if (outActualType)
        *outActualType = typeHICommand;
    if (outActualSize)
        *outActualSize = sizeof(HICommand);
    return noErr;
}

OSStatus SendEventToWindow(EventRef event, WindowRef window) {
    if (!event || !window)
        return paramErr;
    // A handler may install or remove handlers: walk a copy.
    std::vector<NVEventHandler*> chain = window->handlers;
    // A handler matches only on the exact pair of class and kind. It is called with a null call
    // reference.
    for (NVEventHandler* h : chain) {
        bool wanted = std::any_of(h->types.begin(), h->types.end(), [event](const EventTypeSpec& t) {
            return t.eventClass == event->eventClass && t.eventKind == event->eventKind;
        });
        if (!wanted)
            continue;
        OSStatus status = h->proc(nullptr, event, h->userData);
        // Any status other than eventNotHandledErr, whether noErr or an error, stops the walk and
        // is returned.
        if (status != eventNotHandledErr)
            return status;
    }
    return eventNotHandledErr;
}

// The event lives only for this one dispatch, so handlers must not keep it.
OSStatus NVSendCommand(WindowRef window, uint32_t commandID) {
    EventRef event = NVCreateCommandEvent(commandID);
    OSStatus status = SendEventToWindow(event, window);
    ReleaseEvent(event);
    return status;
}
