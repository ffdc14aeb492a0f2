import { render } from 'preact';
import { MainView } from '../views/MainView';
import { EmptyView } from '../views/EmptyView';
import { useEffect, useLayoutEffect } from 'preact/hooks';
import { mainStore } from '../stores/mainStore';
import { progressStore } from '../stores/progressStore';
import { windowSync } from '../sync/windowSync';
import { CompareWindow } from '../windows/CompareWindow';
import { ContactSheetWindow } from '../windows/ContactSheetWindow';
import { SettingsWindow } from '../windows/SettingsWindow';
import { toggleCropEditing } from '../components/cropEditing';
import { viewStore } from '../components/viewStore';
import { startMain } from './startMain';
import { UpdateUnlockListener } from './UpdateUnlockListener';
import { installInputGuard } from '../services/updateLock';
import { selectView, type ViewName } from '../services/windowTable';

// The compare and contact-sheet windows follow the main window from the
// start; their views read the synchronised stores.
function SecondarySync({ kind }: { kind: 'compare' | 'contact-sheet' }) {
  useEffect(() => {
    const stop = windowSync(kind);
    window.__tarviloState = () => ({ main: mainStore.peek(), progress: progressStore.peek() });
    return () => {
      delete window.__tarviloState;
      stop();
    };
  }, [kind]);
  return null;
}

// The main window's data layer, started with the view and stopped with it;
// the keys reach the view's grid switch and crop editing. Started before the
// page first paints, so the window answers (its state, its close) as soon as
// it shows.
function MainData() {
  useLayoutEffect(() => startMain({ toggleGridView: viewStore.toggleGridView, toggleCropEditing }), []);
  return null;
}

function View({ view }: { view: ViewName }) {
  if (view === 'main') {
    return (
      <>
        <MainData />
        <MainView />
      </>
    );
  }
  if (view === 'settings') return <SettingsWindow />;
  if (view === 'compare' || view === 'contact-sheet') {
    return (
      <>
        <SecondarySync kind={view} />
        {view === 'compare' ? <CompareWindow /> : <ContactSheetWindow />}
      </>
    );
  }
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
