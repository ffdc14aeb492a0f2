import { render } from 'preact';
import { MainView } from '../views/MainView';
import { EmptyView } from '../views/EmptyView';
import { CompareWindow } from '../windows/CompareWindow';
import { ContactSheetWindow } from '../windows/ContactSheetWindow';
import { SettingsWindow } from '../windows/SettingsWindow';
import { UpdateUnlockListener } from './UpdateUnlockListener';
import { installInputGuard } from './updateLock';
import { selectView, type ViewName } from './windowTable';

function View({ view }: { view: ViewName }) {
  if (view === 'main') return <MainView />;
  if (view === 'settings') return <SettingsWindow />;
  if (view === 'compare') return <CompareWindow />;
  if (view === 'contact-sheet') return <ContactSheetWindow />;
  return <EmptyView name={view} />;
}

// The page's entry, in its fixed order.
export function startPage(root: HTMLElement, search: string): ViewName {
  installInputGuard();
  const view = selectView(search);
  document.addEventListener('contextmenu', (e) => e.preventDefault());
  render(
    <>
      <UpdateUnlockListener settings={view === 'settings'} />
      <View view={view} />
    </>,
    root,
  );
  return view;
}
