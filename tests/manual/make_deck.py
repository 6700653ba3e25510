# Builds a three-slide presentation with speaker notes in the office that
# accepts the pipe named in argv[1], saves it as argv[2] and leaves it open
# in front. Run with the system's python3 (it needs the office's "uno").
import sys
import uno
from com.sun.star.beans import PropertyValue

pipe, path = sys.argv[1], sys.argv[2]
local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
doc = desktop.loadComponentFromURL("private:factory/simpress", "_blank", 0, ())
pages = doc.getDrawPages()
while pages.getCount() < 3:
    pages.insertNewByIndex(pages.getCount() - 1)
notes = ["Welcome everyone", "Numbers §§ and more numbers", ""]
for i in range(3):
    page = pages.getByIndex(i)
    notes_page = page.getNotesPage()
    for j in range(notes_page.getCount()):
        shape = notes_page.getByIndex(j)
        if shape.getShapeType() == "com.sun.star.presentation.NotesShape":
            shape.setString(notes[i])
    box = doc.createInstance("com.sun.star.drawing.TextShape")
    page.add(box)
    box.setString("Slide %d" % (i + 1))
url = uno.systemPathToFileUrl(path)
doc.storeToURL(url, ())
doc.close(True)
desktop.loadComponentFromURL(url, "_blank", 0, ())
print("deck ready: %s" % path)
