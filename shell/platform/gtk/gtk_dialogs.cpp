// The message boxes of the GTK backend: shown without blocking, with one
// button, dismissed once.
#include "shell/platform/gtk/gtk_app_impl.hpp"

namespace velmora::shell::platform {

// Hands the building of the dialog to post, moving the box and the callback into the posted work
// so that neither depends on the caller's variables. The callback then moves to the heap, where
// the response handler's closure owns it, and it runs only after the dialog has been destroyed.
void GtkApp::show_message_box(MessageBox box, std::function<void()> on_dismiss) {
  impl_->post([box = std::move(box), on_dismiss = std::move(on_dismiss)]() mutable {
    GtkMessageType type = box.kind == MessageBox::Kind::Error     ? GTK_MESSAGE_ERROR
                          : box.kind == MessageBox::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                  : GTK_MESSAGE_INFO;
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                            box.title.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), box.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", box.text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dlg), box.button.empty() ? "OK" : box.button.c_str(), GTK_RESPONSE_OK);
    auto* cb = new std::function<void()>(on_dismiss ? std::move(on_dismiss) : [] {});
    // Button or window close: the dismissal runs once, then the box goes.
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer p) {
          auto* f = static_cast<std::function<void()>*>(p);
          // Destroying the dialog drops this handler, and its notify deletes *f, so the callback
          // is moved out first and called from the local.
          auto fn = std::move(*f);
          *f = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (fn) fn();
        }),
        cb, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags(0));
    gtk_widget_show_all(dlg);
  });
}

}  // namespace velmora::shell::platform
